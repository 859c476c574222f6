#pragma once
// The branches of read_file that belong to the image, database and archive previews. Each lives
// in a file of its own (image_preview.cpp, database_preview.cpp, archive_preview.cpp), so a
// branch is built by filling its file without touching handle_read_file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "protocol/workspace_request.hpp"
#include "protocol/workspace_response.hpp"
#include "workspace/errors.hpp"

namespace qv::workspace {

// The image step: the file's bytes (at most the image limit), the MIME chosen from the
// extension and the requested variant become the Image preview. Its one error is the request's
// own: cancelled or past its deadline while its thumbnail waited for decode memory.
WsResult<proto::ImagePreview> image_preview(std::string path_text, std::string mime, std::vector<uint8_t> bytes,
                                            proto::ImageVariant variant);

// The schema of a file that starts with the SQLite header, is within the database limit and is
// a regular file, read through `fd` (`found` opened for reading; the caller keeps it), with its
// WAL where one lies beside it and the two together are within `copy_limit`. Nothing when any
// step fails: read_file then goes on as for any other file.
std::optional<proto::DatabasePreview> preview_database(const platform::BeneathFile& found, int fd,
                                                       std::string_view path_text, uint64_t size, uint64_t copy_limit);

enum class ArchiveKind : uint8_t { Zip, SevenZip, Tar, TarGz, Tgz, Gz };

// The kind a file name marks, from its ending; `lowered_name` is the name (valid UTF-8) with its
// ASCII letters lower-cased. Nothing when it is not an archive.
std::optional<ArchiveKind> archive_kind_for_name(std::string_view lowered_name);
// "zip", "7z", "tar", "tar.gz", "tgz" or "gz".
std::string_view archive_format(ArchiveKind kind);

// The archive branch: cancellation, the archive size limit and the lister of the kind over
// `file`, the regular file named `file_name` as it was opened for reading (or the errno of that
// open); an Archive or TooLarge preview, or the error of opening or reading the archive.
WsResult<proto::FilePreview> preview_archive(platform::SysResult<platform::Fd> file, ArchiveKind kind,
                                             std::string_view file_name, std::string_view path_text, uint64_t size);

}  // namespace qv::workspace
