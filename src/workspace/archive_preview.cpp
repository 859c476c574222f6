// The archive branch of read_file: cancellation, the size limit, and the lister of the kind.
// Archives are opened without following a final link and without blocking, and must be regular
// files; libarchive reads the open descriptor, never the path.
#include "workspace/archive_listing.hpp"
#include "workspace/file_preview.hpp"
#include "workspace/preview_hooks.hpp"

namespace qv::workspace {

namespace {

// The open file as a source; a handle that is not a regular file is refused like read_file's.
WsResult<std::unique_ptr<FileSource>> open_source(const std::string& path) {
  auto opened = open_regular_file(path);
  if (!opened) return fail(opened.error());
  if (opened->info && opened->info->type != platform::FileType::Regular) return fail(path_not_file_error());
  auto source = FileSource::open(std::move(opened->fd));
  if (!source) return fail(map_io_error(source.error()));
  return std::move(*source);
}

// 7z opens the file itself after the regular-file check; any failure to open it is the
// archive's, not the path's.
WsResult<std::unique_ptr<FileSource>> open_7z_source(const std::string& path) {
  if (auto regular = check_regular_file(path); !regular) return fail(regular.error());
  auto fd = platform::open_read_no_follow(path);
  if (!fd) return fail(archive_unreadable_error());
  auto info = platform::file_info_fd(fd->get());
  if (!info || info->type != platform::FileType::Regular) return fail(archive_unreadable_error());
  auto source = FileSource::open(std::move(*fd));
  if (!source) return fail(archive_unreadable_error());
  return std::move(*source);
}

// The file name without its last extension, as a name "notes.txt.gz" is shown "notes.txt".
std::string_view file_stem(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (auto ext = file_extension(name)) name.remove_suffix(ext->size() + 1);
  return name;
}

WsResult<ArchiveListing> list_archive(const std::string& path, ArchiveKind kind) {
  if (kind == ArchiveKind::SevenZip) {
    auto source = open_7z_source(path);
    if (!source) return fail(source.error());
    return list_7z_entries(**source);
  }
  auto source = open_source(path);
  if (!source) return fail(source.error());
  switch (kind) {
    case ArchiveKind::Zip: return list_zip_entries(**source);
    case ArchiveKind::Tar: return list_tar_entries(**source);
    case ArchiveKind::TarGz:
    case ArchiveKind::Tgz: return list_tar_gz_entries(**source);
    case ArchiveKind::Gz: return list_gzip_file(**source, file_stem(path));
    case ArchiveKind::SevenZip: break;  // opened above
  }
  return fail(archive_unreadable_error());
}

}  // namespace

WsResult<proto::FilePreview> preview_archive(const std::string& resolved_path, ArchiveKind kind,
                                             std::string_view path_text, uint64_t size) {
  if (cancel_requested()) return fail(cancelled_error());
  if (kind != ArchiveKind::Gz && size > kArchiveSizeLimit)
    return proto::FilePreview(proto::TooLargePreview{std::string(path_text), size, kArchiveSizeLimit});
  auto listing = list_archive(resolved_path, kind);
  if (!listing) return fail(listing.error());
  return proto::FilePreview(proto::ArchivePreview{std::string(path_text), std::string(archive_format(kind)),
                                                  std::move(listing->entries), listing->has_more});
}

}  // namespace qv::workspace
