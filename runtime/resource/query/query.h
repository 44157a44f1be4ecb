// Queries over a resource type (get, list, search, watch) with their SQL-like text lines, the
// results of a list (a snapshot page) and of a watch (a change batch), and the registration of
// the query texts that travel as strings (filters, order-bys, page tokens).
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/object/field_mask.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/filter/filter.h"
#include "runtime/resource/name.h"
#include "runtime/resource/query/ordering.h"

namespace quarnel::resource {

enum class WatchType : int { kStateful = 0, kStateless = 1 };

struct GetQuery {
  explicit GetQuery(const Descriptor& d) : descriptor(&d) {}
  const Descriptor* descriptor;
  std::optional<Reference> reference;
  std::optional<object::FieldMask> mask;
};

struct ListQuery {
  explicit ListQuery(const Descriptor& d) : descriptor(&d) {}
  const Descriptor* descriptor;
  std::optional<filter::Filter> filter;
  std::optional<PagerQuery> pager;
  std::optional<object::FieldMask> mask;
  bool with_paging_info = false;
};

struct SearchQuery {
  explicit SearchQuery(const Descriptor& d) : list(d) {}
  ListQuery list;
  std::string phrase;
};

struct WatchQuery {
  explicit WatchQuery(const Descriptor& d) : list(d) {}
  ListQuery list;
  int watch_type = 0;  // a WatchType number
  int64_t max_chunk_size = 0;
  std::string resume_token;
  std::optional<google::protobuf::Timestamp> starting_time;
};

// "SELECT <columns> FROM <collection> WHERE name = <reference>;"
std::string MakeSQLGetString(const GetQuery& query);
// "SELECT <columns>[ WITH COUNT] FROM <collection>[ WHERE ...][ ORDER BY ...][ WITH CURSOR ...][
// LIMIT n];"
std::string MakeSQLListString(const ListQuery& query);
// As a list, always WITH COUNT, with "WITH PHRASE (<phrase>)" after the columns.
std::string MakeSQLSearchString(const SearchQuery& query);
// "<STATEFUL|STATELESS>-WATCH <columns> FROM ...[ WITH MAX-CHUNK-SIZE = n][ WITH RESUME-TOKEN =
// t];"
std::string MakeSQLWatchString(const WatchQuery& query);

struct QueryResultSnapshot {
  std::vector<std::shared_ptr<const google::protobuf::Message>> results;
  std::optional<PagerCursor> next_page_cursor;
  std::optional<PagerCursor> prev_page_cursor;
  int32_t total_count = 0;
  int32_t offset = 0;
};

struct QueryResultChange {
  std::vector<std::shared_ptr<const google::protobuf::Message>> changes;
  std::optional<PagerCursor> next_page_cursor;
  std::optional<PagerCursor> prev_page_cursor;
  std::string resume_token;
  int64_t snapshot_size = 0;
  // Markers can only be raised.
  bool is_current = false;
  bool is_soft_reset = false;
  bool is_hard_reset = false;
};

}  // namespace quarnel::resource
