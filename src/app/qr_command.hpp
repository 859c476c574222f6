#pragma once
// Showing a pairing again: the pairing screen's QR image, and the `qr` command that prints the
// URI and QR code of a pairing saved earlier in a project.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "base/ui_language.hpp"
#include "link/pairing.hpp"
#include "base/result.hpp"

namespace qv::app {

struct QrCommandArgs {
  std::optional<std::filesystem::path> project;  // current directory when absent
  std::string kind = "shell";
  bool png = false;
};

// Writes the pairing's PNG under the project, says where it is on `err` and opens it with the
// desktop's image opener (not waited for). Failures are printed, never returned.
void show_pairing_qr_png(const std::filesystem::path& project, const link::PairingSession& session, qv::UiLanguage lang);
void show_pairing_qr_png(const std::filesystem::path& project, const link::PairingSession& session, qv::UiLanguage lang,
                         std::ostream& err, const std::string& opener);

Result<void> run_qr_command(const QrCommandArgs& args, qv::UiLanguage lang);
Result<void> run_qr_command(const QrCommandArgs& args, qv::UiLanguage lang, std::ostream& out, std::ostream& err,
                            uint64_t now_unix);

// Starts `program path` without a shell, inheriting the standard streams, and reaps it in the
// background. Returns the errno of a failed start, 0 on success.
int spawn_detached(const std::string& program, const std::filesystem::path& path);

}  // namespace qv::app
