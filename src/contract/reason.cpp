#include "contract/reason.h"

#include <algorithm>

#include "canonical/canonical_text.h"

namespace tw::contract {

namespace {

constexpr std::uint32_t kNone = 0xffffffffu;
constexpr std::size_t kShownBytes = 64;

bool plain_name(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9') || s[0] == '-') return false;
  for (char ch : s)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
          ch == '-'))
      return false;
  return true;
}

}  // namespace

void append_member(std::string& path, std::string_view name) {
  if (plain_name(name)) {
    if (!path.empty()) path.push_back('.');
    path.append(name);
  } else {
    path.push_back('[');
    path.append(quoted(name));
    path.push_back(']');
  }
}

void append_index(std::string& path, std::size_t i) {
  path.push_back('[');
  path.append(std::to_string(i));
  path.push_back(']');
}

void Trail::write(std::string& out) const {
  if (!parent_) return;
  parent_->write(out);
  if (member_) append_member(out, name_);
  else append_index(out, index_);
}

std::string Trail::written() const {
  std::string out;
  write(out);
  return out;
}

std::string quoted(std::string_view text) {
  bool cut = false;
  if (text.size() > kShownBytes) {
    std::size_t n = kShownBytes;
    // Back off continuation bytes (10xxxxxx) to the start of a character.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text = text.substr(0, n);
    cut = true;
  }
  std::string out = canonical_text(Value::string_view(text));
  if (cut) out.insert(out.size() - 1, "...");
  return out;
}

std::string described(const Value& v) {
  switch (v.kind) {
    case Kind::String: return quoted(v.text());
    case Kind::Number: return v.size <= kShownBytes ? std::string(v.text()) : "a number";
    case Kind::Bool: return v.flag ? "true" : "false";
    case Kind::Null: return "null";
    case Kind::Array: return "an array";
    case Kind::Object: break;
  }
  return "an object";
}

std::string_view type_word(TypeName t) {
  switch (t) {
    case TypeName::Text: return "text";
    case TypeName::Bool: return "bool";
    case TypeName::Int: return "int";
    case TypeName::Time: return "time";
    case TypeName::Decimal: return "decimal";
    case TypeName::Money: break;
  }
  return "money";
}

std::string_view spelling_of(const ValueType& t) {
  switch (t.name) {
    case TypeName::Text: return "a string of at most 1024 bytes";
    case TypeName::Bool: return "true or false";
    case TypeName::Time: return "a string holding a canonical decimal integer of 0 or more";
    default: break;
  }
  return "a string holding a canonical decimal integer (no leading zero, no plus sign, within 64 bits)";
}

NodePaths::NodePaths(const Contract& c)
    : c_(c), parent_(c.nodes.size(), kNone), place_(c.nodes.size(), 0) {
  for (std::uint32_t i = 0; i < c.nodes.size(); ++i) {
    const Node& n = c.nodes[i];
    if (n.op == Op::And || n.op == Op::Or) {
      for (std::uint32_t k = 0; k < n.count; ++k) {
        parent_[c.children[n.first + k]] = i;
        place_[c.children[n.first + k]] = k;
      }
    } else if (n.op != Op::Cmp) {
      parent_[n.first] = i;
    }
  }
  for (std::uint32_t r = 0; r < c.requirements.size(); ++r) place_[c.requirements[r].root] = r;
}

std::string NodePaths::node(std::uint32_t index) const {
  std::vector<std::uint32_t> up;  // from the node to its root
  for (std::uint32_t i = index; i != kNone; i = parent_[i]) up.push_back(i);
  std::string out = "requires";
  append_index(out, place_[up.back()]);
  out.append(".predicate");
  for (std::size_t k = up.size() - 1; k > 0; --k) {
    const Node& parent = c_.nodes[up[k]];
    switch (parent.op) {
      case Op::And: out.append(".and"); append_index(out, place_[up[k - 1]]); break;
      case Op::Or: out.append(".or"); append_index(out, place_[up[k - 1]]); break;
      case Op::Not: out.append(".not"); break;
      case Op::Exists: out.append(".where"); break;
      case Op::Forall: out.append(".holds"); break;
      case Op::Cmp: break;
    }
  }
  return out;
}

std::string NodePaths::operand(std::uint32_t index, bool right) const {
  return node(index) + (right ? ".right" : ".left");
}

}  // namespace tw::contract
