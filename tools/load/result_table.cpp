#include "tools/load/result_table.h"

#include <algorithm>
#include <cmath>

ResultTable::Cell ResultTable::number(double value, const char* format) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return Cell{buffer, value, true};
}

ResultTable::Cell ResultTable::text(const std::string& text) { return Cell{text, 0, false}; }

void ResultTable::addRow(const std::string& label, std::vector<Cell> cells) {
  rows_.push_back(Row{label, std::move(cells)});
}

std::string ResultTable::ratioText(double over, double under) {
  if (under == 0 || !std::isfinite(over / under)) return "-";
  const double ratio = over / under;
  char buffer[32];
  // About three digits are kept: 3.204 gives "3.20x", 12.34 gives "12.3x" and 250.4 gives "250x".
  std::snprintf(buffer, sizeof buffer, ratio >= 100 ? "%.0fx" : ratio >= 10 ? "%.1fx" : "%.2fx", ratio);
  return buffer;
}

void ResultTable::addRatio(const std::string& over, const std::string& under) {
  const Row* a = nullptr;
  const Row* b = nullptr;
  for (const Row& row : rows_) {
    if (row.label == over) a = &row;
    if (row.label == under) b = &row;
  }
  if (!a || !b) return;
  Row ratio{over + " / " + under, {}};
  for (size_t i = 0; i < a->cells.size(); ++i) {
    const bool both = i < b->cells.size() && a->cells[i].numeric && b->cells[i].numeric;
    ratio.cells.push_back(text(both ? ratioText(a->cells[i].value, b->cells[i].value) : "-"));
  }
  // a and b point into rows_, which this push may reallocate, so nothing may read them afterwards.
  rows_.push_back(std::move(ratio));
}

void ResultTable::print(std::FILE* to) const {
  std::string line = "|";
  for (const std::string& c : columns_) line += " " + c + " |";
  std::fprintf(to, "%s\n|", line.c_str());
  for (size_t i = 0; i < columns_.size(); ++i) std::fputs("---|", to);
  std::fputs("\n", to);
  for (const Row& row : rows_) {
    line = "| " + row.label + " |";
    for (size_t i = 0; i + 1 < columns_.size(); ++i)
      line += " " + (i < row.cells.size() ? row.cells[i].text : "") + " |";
    std::fprintf(to, "%s\n", line.c_str());
  }
  std::fflush(to);
}
