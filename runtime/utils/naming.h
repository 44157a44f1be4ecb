// Case conversions of field names: the spellings a path segment may use and the lowerCamel form
// that paths print in JSON. Shared by the generator and the runtime.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarnel::utils {

// The lowerCamel form of a name: blanks around it are trimmed; '_', '-', ' ' and '.' are dropped
// and the next letter is upper-cased, as is a letter after a digit; the first letter is
// lower-cased, and an upper-case letter after another upper-case letter is lower-cased; any other
// character that is not an ASCII letter or digit is dropped.
std::string LowerCamel(std::string_view text);

// The snake_case form of a camel-case name: an underscore before each capital that follows a small
// letter, every letter lowered ("probingTargetGroup" and "ProbingTargetGroup" give
// "probing_target_group").
std::string LowerSnake(std::string_view text);

// The spellings under which a field is accepted in a path, proto name first, without duplicates.
std::vector<std::string> AcceptedSpellings(std::string_view proto_name);

// The text of a field in paths: its schema name, where a name declared in camel case is written
// in snake case ("usesProxy" gives "uses_proxy"); a name without capitals is its own path text.
std::string PathName(std::string_view proto_name);

// The generated member name of a field: underscores dropped, the first letter and every letter
// after an underscore or a digit upper-cased ("cdma1x" gives "Cdma1X").
std::string UpperCamel(std::string_view proto_name);

// The column title of a field path or segment in tables: the words of its camel-case form,
// split at case changes and around digits, each with a capital first letter ("display_name"
// gives "Display Name", "external_ip_address_v4" gives "External Ip Address V 4").
std::string ColumnTitle(std::string_view text);

}  // namespace quarnel::utils
