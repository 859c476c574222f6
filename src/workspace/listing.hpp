#pragma once
// Browsing the project: one page of one directory, and a search over the tree for entries whose
// project-relative path contains a query. Both run on the request's pool thread and poll
// cancel_requested() and request_deadline_passed(): the search before each directory, the
// listing and the search before each link and every 1024 entries; either ends with "cancelled"
// or "timeout" when one holds. Each link of either is followed within a budget of lookup steps
// of its own (FilePart::lookup_steps); one that would need more is listed as the link itself
// (not a directory, size 0) and passed over by a search. A project directory removed before or while it is read answers
// not_found, never an empty directory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/workspace_response.hpp"
#include "workspace/errors.hpp"
#include "workspace/project_paths.hpp"

namespace qv::workspace {

// Every input is bounded: a listing examines at most this many entries of its directory, and a
// search at most this many over the whole tree, so a huge tree costs a fixed amount of work.
inline constexpr size_t kListingExamineLimit = 20000;
inline constexpr size_t kSearchExamineLimit = 20000;
// Entries kept per listed directory, after sorting (the capabilities' directory_entry_limit).
inline constexpr size_t kDirectoryEntryLimit = 1000;
// Largest page of either operation (the capabilities' directory_page_size); 0 counts as 1.
inline constexpr uint16_t kPageSizeLimit = 100;

// Build and tool directories that listings and searches leave out (directories only).
bool is_skipped_directory_name(std::string_view name);

WsResult<proto::DirectoryPage> handle_list_directory(const FilePart& files, std::string_view path, uint16_t offset,
                                                     uint16_t limit);

WsResult<proto::FileSearchPage> handle_search_files(const FilePart& files, std::string_view query, uint16_t limit);

}  // namespace qv::workspace
