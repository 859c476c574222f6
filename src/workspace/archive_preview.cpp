// The archive branch of read_file: cancellation, the size limit, and the lister of the kind.
// Archives come opened (a regular file found below the project root, opened without blocking);
// libarchive reads the open descriptor, never the path.
#include "workspace/archive_listing.hpp"
#include "workspace/file_preview.hpp"
#include "workspace/preview_hooks.hpp"

namespace qv::workspace {

namespace {

// The open file as a source; an open that failed is mapped as an I/O error.
WsResult<std::unique_ptr<FileSource>> open_source(platform::SysResult<platform::Fd> file) {
  if (!file) return fail(map_io_error(file.error()));
  auto source = FileSource::open(std::move(*file));
  if (!source) return fail(map_io_error(source.error()));
  return std::move(*source);
}

// For 7z any failure to open the file is the archive's, not the path's.
WsResult<std::unique_ptr<FileSource>> open_7z_source(platform::SysResult<platform::Fd> file) {
  if (!file) return fail(archive_unreadable_error());
  auto source = FileSource::open(std::move(*file));
  if (!source) return fail(archive_unreadable_error());
  return std::move(*source);
}

// The file name without its last extension, as a name "notes.txt.gz" is shown "notes.txt".
std::string_view file_stem(std::string_view name) {
  if (auto ext = file_extension(name)) name.remove_suffix(ext->size() + 1);
  return name;
}

WsResult<ArchiveListing> list_archive(platform::SysResult<platform::Fd> file, std::string_view file_name,
                                      ArchiveKind kind) {
  if (kind == ArchiveKind::SevenZip) {
    auto source = open_7z_source(std::move(file));
    if (!source) return fail(source.error());
    return list_7z_entries(**source);
  }
  auto source = open_source(std::move(file));
  if (!source) return fail(source.error());
  switch (kind) {
    case ArchiveKind::Zip: return list_zip_entries(**source);
    case ArchiveKind::Tar: return list_tar_entries(**source);
    case ArchiveKind::TarGz:
    case ArchiveKind::Tgz: return list_tar_gz_entries(**source);
    case ArchiveKind::Gz: return list_gzip_file(**source, file_stem(file_name));
    case ArchiveKind::SevenZip: break;  // opened above
  }
  return fail(archive_unreadable_error());
}

}  // namespace

WsResult<proto::FilePreview> preview_archive(platform::SysResult<platform::Fd> file, ArchiveKind kind,
                                             std::string_view file_name, std::string_view path_text, uint64_t size) {
  if (cancel_requested()) return fail(cancelled_error());
  if (kind != ArchiveKind::Gz && size > kArchiveSizeLimit)
    return proto::FilePreview(proto::TooLargePreview{std::string(path_text), size, kArchiveSizeLimit});
  auto listing = list_archive(std::move(file), file_name, kind);
  if (!listing) return fail(listing.error());
  return proto::FilePreview(proto::ArchivePreview{std::string(path_text), std::string(archive_format(kind)),
                                                  std::move(listing->entries), listing->has_more});
}

}  // namespace qv::workspace
