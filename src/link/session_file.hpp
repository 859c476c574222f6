#pragma once
// The pairing session file under the project (.quorvane/session_{kind}.json), the .gitignore
// entry for that directory, and the pairing QR images in .quorvane/pairing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/crypto.hpp"
#include "link/pairing.hpp"
#include "base/result.hpp"
#include "base/state_dir.hpp"

namespace qv::link {

struct StoredPairingSession {
  uint8_t version = 1;
  uint64_t created_at_unix = 0;
  std::string relay;
  std::string room;
  std::string kind;
  Key32 cli_private_key{};
  Key32 cli_public_key{};
  std::array<uint8_t, 16> token{};

  bool operator==(const StoredPairingSession&) const = default;
};

StoredPairingSession to_stored(const PairingSession& session, uint64_t created_at_unix);
PairingSession to_pairing_session(const StoredPairingSession& stored);

std::filesystem::path pairing_session_path(const std::filesystem::path& project, std::string_view kind);
std::filesystem::path pairing_qr_png_path(const std::filesystem::path& project, const PairingSession& session);
std::filesystem::path latest_qr_png_path(const std::filesystem::path& project, std::string_view kind);

// The file's bytes: two-space pretty JSON, keys in fixed order, one trailing line feed.
std::string encode_pairing_session(const StoredPairingSession& session);
Result<void> save_pairing_session(const std::filesystem::path& path, const StoredPairingSession& session);

// Nothing when the file is missing or has no version or creation time.
Result<std::optional<StoredPairingSession>> load_pairing_session(const std::filesystem::path& path);
// The checks of load_pairing_session on the file's text; `path` only names the file in errors.
Result<std::optional<StoredPairingSession>> parse_pairing_session(std::string_view text,
                                                                  const std::filesystem::path& path);

Result<Key32> decode_key_base64(std::string_view name, std::string_view text);
Result<std::array<uint8_t, 16>> decode_token_base64(std::string_view text);

// Pairing secrets never go where git would commit them whatever is ignored: a file under
// `.quorvane` that the project's repository already tracks. Checks the session file of the
// session's kind and its two QR images with `git ls-files` run in the project (no shell, bounded
// time and output). No repository, no git, or a git that fails or hangs means nothing is known
// to be tracked. Error (the first tracked file): "refusing to write pairing secrets to {file}:
// git tracks it; untrack it with `git -C {project} rm --cached -- {file in the project}`", the
// command's paths quoted for a POSIX shell where they need it.
// Threading: blocks while git runs (milliseconds; kTrackedCheckLimit at most).
Result<void> refuse_tracked_pairing_files(const std::filesystem::path& project, const PairingSession& session);

// Adds ".quorvane/" to directory/.gitignore unless a line already says exactly that.
Result<void> ensure_gitignore_entry(const std::filesystem::path& directory);

// Prunes day-old images and the older images of the session's kind, writes the room's PNG and
// refreshes latest-{kind}.png. The directory
// is 0700 and the images 0600: they carry the pairing token. Everything goes through the
// descriptor of open_pairing_qr_dir.
Result<std::filesystem::path> write_pairing_qr_png(const std::filesystem::path& project, const PairingSession& session);
Result<std::filesystem::path> write_pairing_qr_png(const std::filesystem::path& project, const PairingSession& session,
                                                   uint64_t now_unix);

// Deletes the .png files of the pairing directory whose last write is 86400 s or more before now.
// Only regular files listed in the directory itself are removed; a `.quorvane` or `pairing` that
// is a link is an error, never followed.
Result<void> prune_expired_qr_pngs(const std::filesystem::path& project, uint64_t now_unix);
Result<void> prune_expired_qr_pngs_in(const qv::StateDir& dir, uint64_t now_unix);

// True when `name` is the image of another pairing of `kind`: "{kind}-{other room}.png", the
// other room as long as `room` (rooms are drawn at one length) and made of room characters.
bool is_older_qr_png_of(std::string_view name, std::string_view kind, std::string_view room);
// Deletes the images of the session's kind that belong to other rooms (regular files only).
Result<void> remove_older_qr_pngs_in(const qv::StateDir& dir, const PairingSession& session);

// `.quorvane/pairing` of the project, created when missing and made owner-only; neither it nor
// `.quorvane` is reached through a link.
Result<qv::StateDir> open_pairing_qr_dir(const std::filesystem::path& project);

}  // namespace qv::link
