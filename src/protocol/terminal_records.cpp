#include "protocol/terminal_records.hpp"

#include "base/utf8.hpp"
#include "protocol/codec.hpp"

namespace qv::proto {

namespace {

// The fields of the rgb variant.
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

}  // namespace

template <>
struct Rec<Rgb> {
  static constexpr std::string_view name = "struct variant TerminalColor::Rgb";
  static constexpr auto fields = std::tuple{field("r", &Rgb::r), field("g", &Rgb::g), field("b", &Rgb::b)};
};

PatchOp make_set_title_op(std::string_view raw_title) { return SetTitleOp{to_utf8_lossy(raw_title)}; }

void Codec<TerminalColor>::write(Writer& w, const TerminalColor& v) {
  constexpr auto& names = Enum<TerminalColor>::variants;
  switch (v.kind) {
    case TerminalColor::Kind::Default: w.str(names[0].name); break;
    case TerminalColor::Kind::Indexed:
      w.variant_head(names[1].name);
      w.uint(v.index);
      break;
    case TerminalColor::Kind::Rgb:
      w.variant_head(names[2].name);
      proto::write(w, Rgb{v.r, v.g, v.b});
      break;
  }
}

void Codec<TerminalColor>::read(Reader& r, TerminalColor& v) {
  v = TerminalColor::default_color();
  read_external_enum(r, enum_desc<TerminalColor>, [&](size_t i, Reader& cr) {
    if (i == 1) {
      v = TerminalColor::indexed(cr.read_u16());
      return;
    }
    auto rgb = proto::read<Rgb>(cr);
    v = TerminalColor::rgb(rgb.r, rgb.g, rgb.b);
  });
}

}  // namespace qv::proto
