/*
 * Turns one project path into the preview the app can show, and holds the helpers that classify a
 * file by its name and first bytes. handle_read_file locates the path below the root, refuses what
 * is not a regular file, then tries the kinds in a fixed order: SQLite by header, binary by
 * extension, archive by name, image by extension, and text for what is left. The first kind that
 * fits decides which limit applies and whether the content is read. For images and text the size
 * is tested before the read and again on the bytes that came back.
 */
#include "workspace/file_preview.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "base/utf8.hpp"
#include "workspace/preview_hooks.hpp"

namespace qv::workspace {

namespace {

using platform::FileType;

// One row of a language table. Keys are compared byte for byte with a lowered name, so a key
// holding a capital letter would never match.
struct Named {
  std::string_view key;
  std::string_view language;
};

// The tables read as grids.
// clang-format off
constexpr Named kLanguageByName[] = {
    {"procfile", "shell"},        {"podfile", "ruby"},          {"gemfile", "ruby"},
    {"rakefile", "ruby"},         {"jenkinsfile", "groovy"},    {".env", "config"},
    {".gitignore", "config"},     {".editorconfig", "config"},  {".dockerignore", "config"},
    {"makefile", "makefile"},     {"gnumakefile", "makefile"},  {"dockerfile", "dockerfile"},
    {"containerfile", "dockerfile"}, {"cmakelists.txt", "cmake"},
};

// Keys carry no dot, as file_extension returns only what follows it. ".env" has no extension and
// is found by name above, while "prod.env" is found here through "env".
constexpr Named kLanguageByExtension[] = {
    {"rs", "rust"},         {"kt", "kotlin"},       {"kts", "kotlin"},      {"js", "javascript"},
    {"jsx", "javascript"},  {"mjs", "javascript"},  {"cjs", "javascript"},  {"ts", "typescript"},
    {"tsx", "typescript"},  {"md", "markdown"},     {"markdown", "markdown"}, {"sh", "shell"},
    {"zsh", "shell"},       {"bash", "shell"},      {"py", "python"},       {"go", "go"},
    {"c", "c"},             {"h", "c"},             {"cc", "cpp"},          {"cpp", "cpp"},
    {"hpp", "cpp"},         {"cs", "csharp"},       {"rb", "ruby"},         {"m", "objective-c"},
    {"mm", "objective-c"},  {"tf", "hcl"},          {"hcl", "hcl"},         {"tfvars", "hcl"},
    {"json", "json"},       {"map", "json"},        {"jsonc", "json"},      {"json5", "json"},
    {"jsonl", "json"},      {"ndjson", "json"},     {"yml", "yaml"},        {"yaml", "yaml"},
    {"toml", "toml"},       {"css", "css"},         {"scss", "css"},        {"less", "css"},
    {"htm", "html"},        {"html", "html"},       {"csv", "csv"},         {"tsv", "csv"},
    {"svg", "svg"},         {"xml", "xml"},         {"php", "php"},         {"sql", "sql"},
    {"gql", "graphql"},     {"graphql", "graphql"}, {"lua", "lua"},         {"vue", "vue"},
    {"nix", "nix"},         {"java", "java"},       {"dart", "dart"},       {"swift", "swift"},
    {"proto", "protobuf"},  {"scala", "scala"},     {"svelte", "svelte"},   {"gradle", "groovy"},
    {"groovy", "groovy"},   {"diff", "diff"},       {"patch", "diff"},      {"ini", "config"},
    {"env", "config"},      {"conf", "config"},     {"plist", "config"},    {"properties", "config"},
};

// The count is part of the type and must change with the list. These names matter even for "db"
// and "sqlite": they catch such a file when its header does not match or no database preview came
// back.
constexpr std::array<std::string_view, 21> kBinaryExtensions = {
    "o",     "a",   "db",   "so",   "orc",   "db3",   "dex",    "obj",     "lib",     "dll",    "exe",
    "pdb",   "avro", "wasm", "arrow", "class", "dylib", "sqlite", "parquet", "feather", "sqlite3"};
// clang-format on

constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

// Only A to Z change ('M', 77, becomes 'm', 109). Bytes of multi-byte characters pass through, so
// valid UTF-8 stays valid and the locale plays no part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// An empty result means no row matched; that works because no row has an empty language.
std::string_view look_up(std::span<const Named> table, std::string_view key) {
  for (const auto& n : table)
    if (n.key == key) return n.language;
  return {};
}

// A path ending in '/' gives an empty name, which matches no row and ends as "plain_text".
std::string_view file_name_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The lower-cased extension when it is valid UTF-8 and not empty.
std::optional<std::string> lowered_extension(std::string_view file_name) {
  auto ext = file_extension(file_name);
  // For "notes." the extension is present but empty, so both cases need a test.
  if (!ext || ext->empty() || !is_valid_utf8(*ext)) return std::nullopt;
  return ascii_lower(*ext);
}

// Judged by the extension alone. A value here also moves the file from the text limit to the image
// limit.
std::optional<std::string_view> image_mime(const std::optional<std::string>& ext) {
  if (!ext) return std::nullopt;
  if (*ext == "png") return "image/png";
  if (*ext == "jpg" || *ext == "jpeg") return "image/jpeg";
  if (*ext == "gif") return "image/gif";
  if (*ext == "webp") return "image/webp";
  return std::nullopt;
}

// Whether the open file starts with the SQLite header; a file that could not be opened is not.
bool looks_like_sqlite(const platform::SysResult<platform::Fd>& file) {
  if (!file) return false;
  std::array<uint8_t, kSqliteHeader.size()> head{};
  auto got = platform::read_at(file->get(), 0, head);
  // The length test matters: head starts zeroed and the header ends in NUL, so a 15-byte file
  // holding just "SQLite format 3" would otherwise match.
  return got && *got == head.size() && std::memcmp(head.data(), kSqliteHeader.data(), head.size()) == 0;
}

// An oversized file is a successful answer that carries its size and the limit, not an error.
proto::FilePreview too_large(std::string_view path, uint64_t size, uint64_t limit) {
  return proto::TooLargePreview{std::string(path), size, limit};
}

}  // namespace

WorkspaceError path_not_file_error() { return invalid_request_error("path is not a file"); }

// "a.tar.gz" gives "gz", "notes." gives an empty text and ".bashrc" gives nothing. The result
// points into `file_name`, which must outlive it.
std::optional<std::string_view> file_extension(std::string_view file_name) {
  if (file_name == "..") return std::nullopt;
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

// The whole name goes first, so "CMakeLists.txt" is "cmake" although "txt" has no row. A name that
// is not valid UTF-8 can still match by its extension. The result points at static text, not into
// `path`.
std::string_view detect_file_language(std::string_view path) {
  std::string_view name = file_name_of(path);
  if (is_valid_utf8(name)) {
    if (auto lang = look_up(kLanguageByName, ascii_lower(name)); !lang.empty()) return lang;
  }
  if (auto ext = lowered_extension(name)) {
    if (auto lang = look_up(kLanguageByExtension, *ext); !lang.empty()) return lang;
  }
  return "plain_text";
}

WsResult<void> check_regular_file(const std::string& path) {
  auto info = platform::file_info(path, false);
  if (!info) return fail(map_io_error(info.error()));
  // The metadata is the entry's own, so a link counts as a link here and is refused even when it
  // leads to a regular file.
  if (info->type != FileType::Regular) return fail(invalid_request_error("path is not a regular file"));
  return {};
}

WsResult<OpenedFile> open_regular_file(const std::string& path) {
  auto fd = platform::open_read_no_follow(path);
  if (!fd) {
    // A no-follow open reports a final link as ELOOP. It is caught before map_io_error, which
    // would turn it into "not found".
    if (fd.error() == ELOOP) return fail(invalid_request_error("path points at a reparse point"));
    return fail(map_io_error(fd.error()));
  }
  // The descriptor moves in first, so the metadata below describes the very handle the caller
  // receives.
  OpenedFile out{std::move(*fd), std::nullopt};
  if (auto info = platform::file_info_fd(out.fd.get())) out.info = *info;
  return out;
}

// `max_bytes` narrows only the image and text limits; a database has its own limit, and a file
// that is binary by name is answered at any size.
WsResult<proto::FilePreview> handle_read_file(const FilePart& files, std::string_view path, uint32_t max_bytes,
                                              proto::ImageVariant variant, const PreviewLimits& limits) {
  // Found below the root and read through that handle only: a name swapped for a link meanwhile
  // cannot lead the reads out of the project.
  platform::LookupBudget budget(files.lookup_steps);
  auto found = locate_project_path(files.root, path, &budget);
  if (!found) return fail(found.error());
  // Finding it may have followed many links: a request past its deadline reads nothing.
  if (request_deadline_passed()) return fail(timed_out_error());
  // Anything but a regular file (a directory, FIFO, socket or device) is refused before it is
  // opened, so no worker can hang on it.
  if (found->info.type != FileType::Regular) return fail(path_not_file_error());
  const uint64_t size = found->info.size;
  // Not being able to open it is an error only for the kinds that read it.
  auto file = platform::open_located(*found);

  // Content goes before the name, so a database called "data.txt" is still shown as one. A file
  // that could not be opened goes on to the checks by name.
  if (looks_like_sqlite(file)) {
    if (size > limits.database_preview_limit) return too_large(path, size, limits.database_preview_limit);
    // Without a database preview the later checks decide: "cache.db" then ends as binary by its
    // extension.
    if (auto db = preview_database(*found, file->get(), path, size, limits.database_preview_limit))
      return proto::FilePreview(std::move(*db));
  }

  const std::string_view name = found->name;
  const auto ext = lowered_extension(name);
  // Answered from the name and size alone, so this works even when the open failed.
  if (ext && std::find(kBinaryExtensions.begin(), kBinaryExtensions.end(), *ext) != kBinaryExtensions.end())
    return proto::FilePreview(proto::BinaryPreview{std::string(path), size});

  if (is_valid_utf8(name)) {
    // The open result is handed over as it is, failed or not; nothing below may use `file` once it
    // has been moved, which the return ensures.
    if (auto kind = archive_kind_for_name(ascii_lower(name)))
      return preview_archive(std::move(file), *kind, name, path, size);
  }

  const auto mime = image_mime(ext);
  const uint64_t kind_limit = mime ? limits.image_preview_limit : limits.text_preview_limit;
  // With the default limits, a `max_bytes` of 0 counts as 1, 4096 stays 4096, and 2000000 becomes
  // 524288 for text or 1048576 for an image.
  const uint64_t limit = std::min<uint64_t>(std::max<uint32_t>(max_bytes, 1), kind_limit);
  if (size > limit) return too_large(path, size, limit);

  if (!file) return fail(map_io_error(file.error()));
  // One byte more than the limit is asked for, so growth shows: with a limit of 4096, 4097 bytes
  // coming back mean the file no longer fits.
  auto bytes = platform::read_up_to(file->get(), limit + 1, size + 1);
  if (!bytes) return fail(map_io_error(bytes.error()));
  // The file grew since its size was read.
  if (bytes->size() > limit) return too_large(path, bytes->size(), limit);

  if (mime) {
    auto image = image_preview(std::string(path), std::string(*mime), std::move(*bytes), variant);
    if (!image) return fail(image.error());
    return proto::FilePreview(std::move(*image));
  }

  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // NUL is valid UTF-8, so it needs its own test. UTF-16 text with ASCII letters holds NULs and
  // therefore ends as binary.
  if (text.find('\0') != std::string_view::npos || !is_valid_utf8(text))
    return proto::FilePreview(proto::BinaryPreview{std::string(path), size});
  return proto::FilePreview(
      proto::TextPreview{std::string(path), std::string(detect_file_language(name)), std::string(text), false});
}

}  // namespace qv::workspace
