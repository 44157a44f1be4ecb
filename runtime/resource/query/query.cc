/*
 * Renders get, list, search and watch queries as a single SQL-like line ending in a semicolon. The
 * helpers supply the column list, the collection name and the optional filter and pager clauses,
 * and each optional clause brings its own leading space, so an absent one leaves no gap. The
 * descriptor pointer must be set, since each renderer dereferences it.
 */
#include "runtime/resource/query/query.h"

#include "runtime/utils/text.h"

namespace quarnel::resource {

namespace {

std::string Columns(const std::optional<object::FieldMask>& mask) {
  return mask ? mask->String() : "*";
}

std::string Collection(const Descriptor& d) { return d.GetResourceTypeName().JSONPlural(); }

std::string FilterPart(const ListQuery& q) {
  return q.filter ? " WHERE " + q.filter->String() : "";
}

// A pager with no ordering, no cursor and limit 0 gives the same empty text as no pager at all.
std::string PagerPart(const ListQuery& q) {
  if (!q.pager) return "";
  std::string out;
  if (q.pager->GetOrderBy()) out += " ORDER BY " + q.pager->GetOrderBy()->String();
  if (q.pager->GetCursor()) out += " WITH CURSOR " + q.pager->GetCursor()->String();
  if (q.pager->GetLimit() != 0) out += " LIMIT " + std::to_string(q.pager->GetLimit());
  return out;
}

}  // namespace

std::string MakeSQLGetString(const GetQuery& q) {
  return "SELECT " + Columns(q.mask) + " FROM " + Collection(*q.descriptor) +
         " WHERE name = " + (q.reference ? q.reference->name().String() : "<nil>") + ";";
}

std::string MakeSQLListString(const ListQuery& q) {
  return "SELECT " + Columns(q.mask) + (q.with_paging_info ? " WITH COUNT" : "") + " FROM " +
         Collection(*q.descriptor) + FilterPart(q) + PagerPart(q) + ";";
}

// The count is part of the fixed text here, so list.with_paging_info has no effect on a search
// line.
std::string MakeSQLSearchString(const SearchQuery& q) {
  return "SELECT " + Columns(q.list.mask) + " WITH COUNT WITH PHRASE (" + q.phrase + ") FROM " +
         Collection(*q.list.descriptor) + FilterPart(q.list) + PagerPart(q.list) + ";";
}

std::string MakeSQLWatchString(const WatchQuery& q) {
  // A number outside the two known types prints as digits, so 7 gives "7-WATCH".
  const std::string type = q.watch_type == 0   ? "STATEFUL"
                           : q.watch_type == 1 ? "STATELESS"
                                               : std::to_string(q.watch_type);
  std::string out = type + "-WATCH " + Columns(q.list.mask) + " FROM " +
                    Collection(*q.list.descriptor) + FilterPart(q.list) + PagerPart(q.list);
  if (q.max_chunk_size > 0) out += " WITH MAX-CHUNK-SIZE = " + std::to_string(q.max_chunk_size);
  if (!q.resume_token.empty()) out += " WITH RESUME-TOKEN = " + q.resume_token;
  return out + ";";
}

}  // namespace quarnel::resource
