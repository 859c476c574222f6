/*
 * Picks an archive kind from the ending of a file name, and turns a kind back into the format text
 * that a preview carries.
 */
#include <array>

#include "workspace/preview_hooks.hpp"

namespace qv::workspace {

// Endings are compared byte for byte, so "A.ZIP" matches nothing unless the caller lowers the name
// first.
std::optional<ArchiveKind> archive_kind_for_name(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kZipFamily = {
      ".zip", ".jar", ".war", ".ear", ".apk", ".aab", ".aar", ".ipa", ".whl", ".egg", ".nupkg", ".vsix", ".crx"};
  // Tested before ".gz", which "a.tar.gz" also ends with; the other order would list it as a
  // single gzip file.
  if (name.ends_with(".tar.gz")) return ArchiveKind::TarGz;
  if (name.ends_with(".tgz")) return ArchiveKind::Tgz;
  for (auto ending : kZipFamily)
    if (name.ends_with(ending)) return ArchiveKind::Zip;
  if (name.ends_with(".7z")) return ArchiveKind::SevenZip;
  if (name.ends_with(".tar")) return ArchiveKind::Tar;
  if (name.ends_with(".gz")) return ArchiveKind::Gz;
  return std::nullopt;
}

std::string_view archive_format(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::Zip: return "zip";
    case ArchiveKind::SevenZip: return "7z";
    case ArchiveKind::Tar: return "tar";
    case ArchiveKind::TarGz: return "tar.gz";
    case ArchiveKind::Tgz: return "tgz";
    case ArchiveKind::Gz: return "gz";
  }
  return "zip";
}

}  // namespace qv::workspace
