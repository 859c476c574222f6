#pragma once
// read_file: what kind of file a project path names (database, binary by name, archive, image,
// text), the limit of that kind, and the preview the app can show. Runs on the request's pool
// thread; every handle it opens is closed before it returns. A request past its deadline once
// the file is found answers "timeout" without reading it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "protocol/workspace_request.hpp"
#include "protocol/workspace_response.hpp"
#include "workspace/errors.hpp"
#include "workspace/project_paths.hpp"

namespace qv::workspace {

// Byte limits of the previews; the first two are also advertised in the capabilities.
struct PreviewLimits {
  uint64_t text_preview_limit = 524288;
  uint64_t image_preview_limit = 1048576;
  uint64_t database_preview_limit = 67108864;  // largest SQLite file whose schema is read
};
inline constexpr PreviewLimits kPreviewLimits{};

WsResult<proto::FilePreview> handle_read_file(const FilePart& files, std::string_view path, uint32_t max_bytes,
                                              proto::ImageVariant variant,
                                              const PreviewLimits& limits = kPreviewLimits);

// "path is not a file" (invalid_request).
WorkspaceError path_not_file_error();

// The path itself (a final link not followed) must be a regular file: "path is not a regular
// file" otherwise; metadata errors map as I/O errors.
WsResult<void> check_regular_file(const std::string& path);

struct OpenedFile {
  platform::Fd fd;
  // The open handle's metadata; absent when it could not be read.
  std::optional<platform::FileInfo> info;
};
// Opens for reading without following a final link ("path points at a reparse point") and
// without blocking on a FIFO or a device; open errors map as I/O errors. Callers decide what a
// handle that is not a regular file means.
WsResult<OpenedFile> open_regular_file(const std::string& path);

// The language name of a text preview, from the file name or its extension.
std::string_view detect_file_language(std::string_view path);

// The text after the last '.' of a file name; none for a leading dot only, and none for "..".
std::optional<std::string_view> file_extension(std::string_view file_name);

}  // namespace qv::workspace
