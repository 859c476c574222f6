#pragma once
// Where `update` looks for its manifest unless --manifest-url says otherwise.
namespace qv::cli {
inline constexpr const char* kPrimaryManifestUrl = "https://updates.quorvane.dev/update/cli.json";
}  // namespace qv::cli
