// ResultTable: the table a measured run prints, in Markdown so that it can go into
// docs/performance.md as it is: one row for the server, one for the echo reference,
// and a row of server / reference for every column that has a number on both. One
// thread.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

class ResultTable {
 public:
  // A cell: its text, and the number its ratio is taken of (none: no ratio).
  struct Cell {
    std::string text;
    double value = 0;
    bool numeric = false;
  };
  static Cell number(double value, const char* format);  // format: printf, one double
  static Cell text(const std::string& text);

  explicit ResultTable(std::vector<std::string> columns) : columns_(std::move(columns)) {}

  void addRow(const std::string& label, std::vector<Cell> cells);
  // Adds "server / reference" of rows `over` and `under` (by label): "3.2x" where both
  // cells are numbers and the lower is not 0, else "-".
  void addRatio(const std::string& over, const std::string& under);
  void print(std::FILE* to) const;

  // Gives the ratio text of two values, "-" when under is 0.
  static std::string ratioText(double over, double under);

 private:
  struct Row {
    std::string label;
    std::vector<Cell> cells;
  };
  std::vector<std::string> columns_;  // the first names the label column
  std::vector<Row> rows_;
};
