/*
 * Keeps one search's tree and lets an index work from it: the tree is read or built up, getKeyword
 * pulls a word out of it, and what remains judges the records. Because getKeyword changes the
 * tree, toBytes and print called after it show only the remainder.
 */
#include "server/search/search.h"

#include "i4min/error/error.h"
#include "i4min/file/file.h"

Search::~Search() { delete root_; }

void Search::setRoot(SearchNode* root) {
  // Setting the present root again must not delete it.
  if (root == root_) return;
  delete root_;
  root_ = root;
}

bool Search::readFromBytes(i4_file& stream) {
  keyword_.clear();
  setResume(-1, 0);
  delete root_;
  root_ = nullptr;
  const uint32_t size = stream.size();
  const uint32_t position = stream.tell();
  // Comparing first keeps the unsigned subtraction from wrapping when the position lies past the
  // end.
  if (size > position && size - position > kMaxSearchBytes) return false;
  root_ = readSearchNode(stream);
  return root_ != nullptr;
}

namespace {

// Trees are nested at most kMaxSearchDepth levels, so the walk's stack stays small.
bool holdsWide(const SearchNode* node) {
  if (!node) return false;
  if (node->kind() == kSnWideCompare) return true;
  if (node->kind() != kSnBool) return false;
  const auto* both = static_cast<const SN_Bool*>(node);
  return holdsWide(both->left()) || holdsWide(both->right());
}

}  // namespace

bool Search::usesWideOperand() const { return holdsWide(root_); }

bool Search::toBytes(i4_file& stream) { return root_ && root_->toBytes(stream); }

void Search::addCondition(SearchNode* node, uint32_t op) {
  if (!node) return;
  root_ = root_ ? new SN_Bool(root_, node, op) : node;
}

// While no keyword has been found, keyword_ stays empty and each call walks the tree again.
const char* Search::getKeyword() {
  if (keyword_.length() > 0) return keyword_.c_str();
  if (root_) {
    root_ = root_->takeKeyword(keyword_);
    // Nothing but the keyword was asked for; a null root would make matches refuse every record.
    if (!root_) root_ = new SN_All;
  }
  return keyword_.c_str();
}

bool Search::matches(Meta& record) { return root_ && root_->matches(record); }

bool Search::matchesPacked(const PackedTags& record) { return root_ && root_->matchesPacked(record); }

void Search::print(char* buffer, uint32_t size) const {
  if (size == 0) return;
  buffer[0] = 0;
  static const char kOpen[] = "search( ";
  static const char kClose[] = " )";
  i4_strncpy(buffer, kOpen, size);
  if (root_) root_->print(buffer, size);
  uint32_t used = i4_strlen(buffer);
  if (used + 1 < size) i4_strncpy(buffer + used, kClose, size - used);
}
