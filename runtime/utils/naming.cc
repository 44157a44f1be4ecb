#include "runtime/utils/naming.h"

#include <algorithm>

namespace quarnel::utils {
namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits every run of digits from the letters around it with `sep` ("cdma1x" -> "cdma_1_x").
std::string SeparateDigits(std::string_view name, char sep) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i > 0 && IsDigit(name[i]) != IsDigit(name[i - 1])) out.push_back(sep);
    out.push_back(name[i]);
  }
  return out;
}

}  // namespace

std::string LowerCamel(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  bool cap_next = false;
  bool prev_upper = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    const bool upper = IsUpper(c);
    const bool lower = IsLower(c);
    if (cap_next) {
      c = ToUpper(c);
    } else if (i == 0) {
      c = ToLower(c);
    } else if (prev_upper && upper) {
      c = ToLower(c);
    }
    prev_upper = upper;
    if (upper || lower) {
      out.push_back(c);
      cap_next = false;
    } else if (IsDigit(c)) {
      out.push_back(c);
      cap_next = true;
    } else {
      cap_next = c == '_' || c == ' ' || c == '-' || c == '.';
    }
  }
  return out;
}

std::vector<std::string> AcceptedSpellings(std::string_view proto_name) {
  std::vector<std::string> forms;
  auto add = [&forms](std::string form) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end())
      forms.push_back(std::move(form));
  };
  add(std::string(proto_name));
  if (proto_name.find('_') != std::string_view::npos) {
    std::string camel;
    bool cap_next = false;
    for (char c : proto_name) {
      if (c == '_') {
        cap_next = true;
        continue;
      }
      camel.push_back(cap_next ? ToUpper(c) : c);
      cap_next = false;
    }
    add(camel);
    // No separator stands before the first word of the kebab form ("_time" gives "time").
    const size_t first = proto_name.find_first_not_of('_');
    std::string kebab(proto_name.substr(first == std::string_view::npos ? 0 : first));
    std::replace(kebab.begin(), kebab.end(), '_', '-');
    add(kebab);
  } else if (std::any_of(proto_name.begin(), proto_name.end(), IsDigit)) {
    std::string camel(proto_name);
    for (size_t i = 1; i < camel.size(); ++i) {
      if (IsDigit(camel[i - 1])) camel[i] = ToUpper(camel[i]);
    }
    add(camel);
    add(SeparateDigits(proto_name, '_'));
    add(SeparateDigits(proto_name, '-'));
  }
  return forms;
}

std::string PathName(std::string_view proto_name) {
  std::string out;
  out.reserve(proto_name.size() + 4);
  for (size_t i = 0; i < proto_name.size(); ++i) {
    const char c = proto_name[i];
    if (!IsUpper(c)) {
      out.push_back(c);
      continue;
    }
    // A capital starts a word after a small letter or a digit, and as the last capital of a run
    // that a small letter follows ("HTTPProxy" gives "http_proxy"). A name that begins with one
    // capital word keeps the word's separator in front ("Time" gives "_time"), as peers print it.
    const bool next_lower = i + 1 < proto_name.size() && IsLower(proto_name[i + 1]);
    if (i == 0) {
      if (next_lower) out.push_back('_');
      out.push_back(ToLower(c));
      continue;
    }
    const char prev = proto_name[i - 1];
    if (IsLower(prev) || IsDigit(prev) || (IsUpper(prev) && next_lower)) out.push_back('_');
    out.push_back(ToLower(c));
  }
  return out;
}

std::string LowerSnake(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool upper = c >= 'A' && c <= 'Z';
    if (upper && i > 0 && text[i - 1] >= 'a' && text[i - 1] <= 'z') out.push_back('_');
    out.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string UpperCamel(std::string_view proto_name) {
  std::string out;
  bool cap_next = true;
  for (char c : proto_name) {
    if (c == '_') {
      cap_next = true;
      continue;
    }
    out.push_back(cap_next ? ToUpper(c) : c);
    cap_next = IsDigit(c);
  }
  return out;
}

std::string ColumnTitle(std::string_view text) {
  auto is_letter = [](char c) { return IsUpper(c) || IsLower(c); };
  auto is_separator = [](char c) { return c == '_' || c == '-' || c == '.' || c == ' '; };

  // Upper camel case: the lowerCamel form with the leading letter raised. Only a letter at the
  // very start is lowered there; after a separator it is already raised, after another byte kept.
  std::string camel = LowerCamel(text);
  const auto first = std::find_if_not(text.begin(), text.end(), IsBlank);
  if (first != text.end() && is_letter(*first)) camel[0] = ToUpper(camel[0]);

  // Lower-case words split where the case changes and around digits.
  std::string words;
  for (size_t i = 0; i < camel.size(); ++i) {
    const char c = camel[i];
    const bool has_next = i + 1 < camel.size();
    const char next = has_next ? camel[i + 1] : '\0';
    const bool ends_word = has_next && ((IsUpper(c) && (IsLower(next) || IsDigit(next))) ||
                                        (IsLower(c) && (IsUpper(next) || IsDigit(next))) ||
                                        (IsDigit(c) && is_letter(next)));
    if (ends_word) {
      if (IsUpper(c) && IsLower(next) && i > 0 && IsUpper(camel[i - 1])) words.push_back(' ');
      words.push_back(ToLower(c));
      if (IsLower(c) || IsDigit(c) || IsDigit(next)) words.push_back(' ');
    } else if (is_separator(c)) {
      words.push_back(' ');
    } else {
      words.push_back(ToLower(c));
    }
  }

  // Title case.
  for (size_t i = 0; i < words.size(); ++i) {
    const bool starts =
        i == 0 || !(is_letter(words[i - 1]) || IsDigit(words[i - 1]) || words[i - 1] == '_');
    if (starts) words[i] = ToUpper(words[i]);
  }
  return words;
}

}  // namespace quarnel::utils
