#pragma once
// Wire records stated once. A Rec<T> table lists a record's fields in wire order (name, member
// pointer, presence); the member's type picks the value's codec unless the field names one. An
// Enum<E> table lists the variants of an enum or of a std::variant in wire order. One generic
// writer (on a byte vector or on a counter) and one decoder per road serve every such type, so
// a name, a count or an order cannot differ between writing, counting and reading.
//
//   write(w, v)               the value, as its Codec writes it (records as maps)
//   read(r, v), read<T>(r)    the straight road: the received bytes, with the rules of record.hpp
//   Codec<T>::read_held(r, v) the buffered road of the workspace records (workspace_wire.hpp)
//
// A new record costs one Rec<T> specialisation next to its struct:
//   template <> struct Rec<CellRun> {
//     static constexpr std::string_view name = "struct CellRun";  // what its errors expect
//     static constexpr auto fields = std::tuple{field("attr_id", &CellRun::attr_id),
//                                               field("cells", &CellRun::cells)};
//   };
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"
#include "protocol/record.hpp"
#include "protocol/workspace_wire.hpp"

namespace qv::proto {

// Tables, specialised next to the types they describe. Rec<T> has `name` and `fields`, or
// `inner` (a member pointer) for a one-member wrapper that travels as that member alone. Enum<E>
// has `name` and `variants`; a std::variant's Enum may add `tagging`, `tag`, `content` and
// `expecting` (see Tagging).
template <class T>
struct Rec {};
template <class T>
struct Enum {};
// How a value travels: static write(Writer&, view), read(Reader&, T&) and, for the workspace
// records, read_held(Reader&, T&).
template <class T>
struct Codec {};

template <class T>
concept IsRecord = requires {
  Rec<T>::name;
  Rec<T>::fields;
};
template <class T>
concept IsNewtype = requires {
  Rec<T>::inner;
};
template <class T>
concept HasEnum = requires {
  Enum<T>::variants;
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// ---- fields ----

template <class C, class M, class Cd>
struct Field {
  using Member = M;
  using ValueCodec = Cd;
  std::string_view name;
  M C::*member;
  Presence presence;
};

// A field; std::optional members default to Optional (written as nil when absent).
template <class Cd = void, class C, class M>
constexpr auto field(std::string_view name, M C::*member,
                     Presence presence = is_optional<M> ? Presence::Optional : Presence::Required) {
  if (presence == Presence::Omitted && !is_optional<M>) throw "only an optional field can be left out";
  return Field<C, M, std::conditional_t<std::is_void_v<Cd>, Codec<M>, Cd>>{name, member, presence};
}

template <class T>
inline constexpr size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Rec<T>::fields)>>;

template <class T>
inline constexpr auto field_descs = std::apply(
    [](const auto&... f) {
      return std::array<FieldDesc, sizeof...(f)>{FieldDesc{f.name, f.presence}...};
    },
    Rec<T>::fields);

template <class T>
inline constexpr RecordDesc record_desc{Rec<T>::name, field_descs<T>};

// ---- writing records ----

namespace rec_detail {

template <class F, class V>
constexpr uint64_t present(const F& f, const V& v) {
  if constexpr (is_optional<typename F::Member>) {
    if (f.presence == Presence::Omitted && !v) return 0;
  }
  return 1;
}

template <class F, class V>
void write_entry(Writer& w, const F& f, const V& v) {
  if constexpr (is_optional<typename F::Member>) {
    if (f.presence == Presence::Omitted && !v) return;
  }
  w.key(f.name);
  F::ValueCodec::write(w, v);
}

}  // namespace rec_detail

// Entries of T's map from values given in field order (members, or views of them: a span for a
// vector, a string_view for a string), so a size can be counted before the record exists.
template <class T, class... V>
uint64_t entry_count(const V&... v) {
  static_assert(sizeof...(V) == field_count<T>, "one value per field");
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return (uint64_t{0} + ... + rec_detail::present(std::get<I>(Rec<T>::fields), v));
  }
  (std::index_sequence_for<V...>{});
}
template <class T, class... V>
void write_entries(Writer& w, const V&... v) {
  static_assert(sizeof...(V) == field_count<T>, "one value per field");
  [&]<size_t... I>(std::index_sequence<I...>) { (rec_detail::write_entry(w, std::get<I>(Rec<T>::fields), v), ...); }
  (std::index_sequence_for<V...>{});
}
// T's map from its values in field order.
template <class T, class... V>
void write_record_parts(Writer& w, const V&... v) {
  w.map_header(entry_count<T>(v...));
  write_entries<T>(w, v...);
}

// Calls f with the record's members in field order.
template <class T, class F>
decltype(auto) apply_members(const T& v, F&& f) {
  return std::apply([&](const auto&... fld) -> decltype(auto) { return f(v.*fld.member...); }, Rec<T>::fields);
}

// ---- reading records ----

namespace rec_detail {

template <class T, size_t I, bool Held>
void read_field(Reader& r, T& v) {
  constexpr const auto& f = std::get<I>(Rec<T>::fields);
  using Cd = typename std::remove_cvref_t<decltype(f)>::ValueCodec;
  if constexpr (Held) {
    Cd::read_held(r, v.*(f.member));
  } else {
    Cd::read(r, v.*(f.member));
  }
}

template <class T, bool Held>
inline constexpr auto field_readers = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<void (*)(Reader&, T&), sizeof...(I)>{&read_field<T, I, Held>...};
}
(std::make_index_sequence<field_count<T>>{});

}  // namespace rec_detail

// Reads field i of T from r into v: the FieldReader of T's table, on either road.
template <class T>
void read_field_at(size_t i, Reader& r, T& v) {
  rec_detail::field_readers<T, false>[i](r, v);
}
template <class T>
void read_field_held_at(size_t i, Reader& r, T& v) {
  rec_detail::field_readers<T, true>[i](r, v);
}

// The codec of a record: its map, read in map, array or byte form.
template <class T>
struct RecordCodec {
  static void write(Writer& w, const T& v) {
    apply_members(v, [&](const auto&... m) { write_record_parts<T>(w, m...); });
  }
  static void read(Reader& r, T& v) {
    read_record(r, record_desc<T>, [&](size_t i, Reader& fr) { read_field_at(i, fr, v); });
  }
  static void read_held(Reader& r, T& v) {
    ws::read_record(ws::Src{r, true}, record_desc<T>, [&](size_t i, Reader& fr) { read_field_held_at(i, fr, v); });
  }
};
template <IsRecord T>
struct Codec<T> : RecordCodec<T> {};

template <class C, class M>
M member_type_of(M C::*);

// A one-member wrapper travels as its member.
template <IsNewtype T>
struct Codec<T> {
  using Inner = decltype(member_type_of(Rec<T>::inner));
  static void write(Writer& w, const T& v) { Codec<Inner>::write(w, v.*Rec<T>::inner); }
  static void read(Reader& r, T& v) { Codec<Inner>::read(r, v.*Rec<T>::inner); }
};

// ---- scalar and container values ----

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static void read(Reader& r, bool& v) { v = r.read_bool(); }
  static void read_held(Reader& r, bool& v) { v = ws::read_bool(ws::Src{r, true}); }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, std::string_view v) { w.str(v); }
  static void read(Reader& r, std::string& v) { v = r.read_string(); }
  static void read_held(Reader& r, std::string& v) { v = ws::read_string(ws::Src{r, true}); }
};

template <class U>
requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>) struct Codec<U> {
  static constexpr std::string_view type = sizeof(U) == 1   ? "u8"
                                           : sizeof(U) == 2 ? "u16"
                                           : sizeof(U) == 4 ? "u32"
                                                            : "u64";
  static constexpr uint64_t max = std::numeric_limits<U>::max();
  static void write(Writer& w, U v) { w.uint(v); }
  static void read(Reader& r, U& v) { v = static_cast<U>(r.read_uint(max, type)); }
  static void read_held(Reader& r, U& v) { v = static_cast<U>(ws::read_uint(ws::Src{r, true}, max, type)); }
};

template <class S>
requires(std::is_signed_v<S>&& std::is_integral_v<S> && sizeof(S) >= 2) struct Codec<S> {
  static constexpr std::string_view type = sizeof(S) == 2 ? "i16" : sizeof(S) == 4 ? "i32" : "i64";
  static constexpr int64_t min = std::numeric_limits<S>::min();
  static constexpr int64_t max = std::numeric_limits<S>::max();
  static void write(Writer& w, S v) { w.sint(v); }
  static void read(Reader& r, S& v) { v = static_cast<S>(r.read_sint(min, max, type)); }
  static void read_held(Reader& r, S& v) { v = static_cast<S>(ws::read_sint(ws::Src{r, true}, min, max, type)); }
};

// Nil when absent. In the byte form a byte cannot stand for an option.
template <class X>
struct Codec<std::optional<X>> {
  static void write(Writer& w, const std::optional<X>& v) {
    if (v) {
      Codec<X>::write(w, *v);
    } else {
      w.nil();
    }
  }
  static void read(Reader& r, std::optional<X>& v) {
    if (r.bytes_form() && r.peek_kind() == Kind::PosInt) {
      Head h = r.read_head();
      throw_invalid_type(found_integer(h.u), "option");
    }
    if (r.take_nil()) {
      v.reset();
    } else {
      Codec<X>::read(r, v.emplace());
    }
  }
  static void read_held(Reader& r, std::optional<X>& v) {
    if (r.take_nil()) {
      v.reset();
    } else {
      Codec<X>::read_held(r, v.emplace());
    }
  }
};

// A list of at most Max items: an array (straight road: also bin data as one integer per
// byte). A longer one is refused at its header. A field names its list's cap with
// field<ListOf<X, cap>>; other lists take kMaxListItems.
template <class X, uint64_t Max>
struct ListOf {
  static void write(Writer& w, std::span<const X> items) {
    if constexpr (requires { Codec<X>::write_list(w, items); }) {
      Codec<X>::write_list(w, items);
    } else {
      w.array_header(items.size());
      for (const auto& x : items) Codec<X>::write(w, x);
    }
  }
  static void read(Reader& r, std::vector<X>& v) {
    v = read_list<X>(
        r,
        [](Reader& er) {
          X x{};
          Codec<X>::read(er, x);
          return x;
        },
        Max);
  }
  static void read_held(Reader& r, std::vector<X>& v) {
    v = ws::read_list<X>(
        ws::Src{r, true},
        [](ws::Src s) {
          X x{};
          Codec<X>::read_held(s.r, x);
          return x;
        },
        Max);
  }
};
template <class X>
struct Codec<std::vector<X>> : ListOf<X, kMaxListItems> {};

// A byte buffer of the terminal stream: bin data (the empty array when empty), or an array of
// u8; anything else is "expected byte array".
template <>
struct Codec<std::vector<uint8_t>> {
  static void write(Writer& w, std::span<const uint8_t> v) { w.bytes(v); }
  static void read(Reader& r, std::vector<uint8_t>& v) { v = r.read_bytes(); }
};

// The bytes of a workspace answer or event: written alike, read as a byte string ("expected a
// sequence"; on the buffered road a str that is not UTF-8 counts as bytes).
struct ByteString {
  static void write(Writer& w, std::span<const uint8_t> v) { w.bytes(v); }
  static void read(Reader& r, std::vector<uint8_t>& v) { v = ws::read_byte_string(ws::Src{r, false}); }
  static void read_held(Reader& r, std::vector<uint8_t>& v) { v = ws::read_byte_string(ws::Src{r, true}); }
};

// A fixed-size byte array (key, nonce): an array of integers.
template <size_t N>
struct Codec<std::array<uint8_t, N>> {
  static void write(Writer& w, std::span<const uint8_t, N> v) { w.fixed_bytes(v); }
  static void read(Reader& r, std::array<uint8_t, N>& v) { r.read_fixed(v); }
};

// ---- enums ----

template <size_t N>
constexpr std::array<VariantDesc, N> unit_variants(const std::string_view (&names)[N]) {
  std::array<VariantDesc, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = VariantDesc{names[i], VariantKind::Unit};
  return out;
}

template <HasEnum E>
inline constexpr EnumDesc enum_desc{Enum<E>::name, Enum<E>::variants};

template <class E>
requires(std::is_enum_v<E>&& HasEnum<E>) constexpr std::string_view wire_name(E v) {
  return Enum<E>::variants[static_cast<size_t>(v)].name;
}

// A unit-only enum: its wire name; read by any identifier form.
template <class E>
requires(std::is_enum_v<E>&& HasEnum<E>) struct Codec<E> {
  static_assert(Enum<E>::variants.size() > 0);
  static void write(Writer& w, E v) { w.str(wire_name(v)); }
  static void read(Reader& r, E& v) {
    v = static_cast<E>(read_external_enum(r, enum_desc<E>, [](size_t, Reader&) {}));
  }
  static void read_held(Reader& r, E& v) { v = static_cast<E>(ws::read_unit_enum(ws::Src{r, true}, enum_desc<E>)); }
};

// ---- std::variant: externally, adjacently or internally tagged ----

// External: a unit variant is its name, any other the map {name: value}. Adjacent: {tag: name,
// content: value}, the content left out for a unit variant. Internal: the record's own map
// with {tag: name} as its first entry.
enum class Tagging : uint8_t { External, Adjacent, Internal };

template <class V>
constexpr Tagging tagging_of() {
  if constexpr (requires { Enum<V>::tagging; }) {
    return Enum<V>::tagging;
  } else {
    return Tagging::External;
  }
}

// What a value of type T is expected to be, in decode errors.
template <class T>
constexpr std::string_view expecting_of() {
  if constexpr (IsRecord<T>) {
    return Rec<T>::name;
  } else if constexpr (requires { Enum<T>::expecting; }) {
    return Enum<T>::expecting;
  } else {
    return "a sequence";
  }
}

// Calls f(std::integral_constant<size_t, I>) for the I equal to i.
template <class V, class F>
void visit_index(size_t i, F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) { ((i == I ? (f(std::integral_constant<size_t, I>{}), 0) : 0), ...); }
  (std::make_index_sequence<std::variant_size_v<V>>{});
}

// The index of the first alternative of V that is T.
template <class V, class T>
constexpr size_t variant_index_of() {
  return []<size_t... I>(std::index_sequence<I...>) {
    size_t at = sizeof...(I);
    ((std::is_same_v<std::variant_alternative_t<I, V>, T> && at == sizeof...(I) ? (at = I, 0) : 0), ...);
    return at;
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
}

// The wire name of V's alternative T.
template <class V, class T>
inline constexpr std::string_view variant_name = Enum<V>::variants[variant_index_of<V, T>()].name;

// The bytes Writer::variant_head writes: a one-entry map header and the name.
constexpr uint64_t variant_head_len(std::string_view name) { return map_header_len(1) + str_len(name.size()); }

template <class V>
struct VariantCodec {
  static constexpr size_t count = std::variant_size_v<V>;
  static_assert(Enum<V>::variants.size() == count, "one table entry per alternative");

  static void write(Writer& w, const V& v) {
    visit_index<V>(v.index(), [&](auto ic) {
      constexpr size_t I = decltype(ic)::value;
      constexpr VariantDesc d = Enum<V>::variants[I];
      using A = std::variant_alternative_t<I, V>;
      const A& a = *std::get_if<I>(&v);
      if constexpr (tagging_of<V>() == Tagging::External) {
        if constexpr (d.kind == VariantKind::Unit) {
          w.str(d.name);
        } else {
          w.variant_head(d.name);
          Codec<A>::write(w, a);
        }
      } else if constexpr (tagging_of<V>() == Tagging::Adjacent) {
        w.map_header(d.kind == VariantKind::Unit ? 1 : 2);
        w.key(Enum<V>::tag);
        w.str(d.name);
        if constexpr (d.kind != VariantKind::Unit) {
          w.key(Enum<V>::content);
          Codec<A>::write(w, a);
        }
      } else {
        if constexpr (d.kind == VariantKind::Unit) {
          w.map_header(1);
          w.key(Enum<V>::tag);
          w.str(d.name);
        } else {
          apply_members(a, [&](const auto&... m) {
            w.map_header(1 + entry_count<A>(m...));
            w.key(Enum<V>::tag);
            w.str(d.name);
            write_entries<A>(w, m...);
          });
        }
      }
    });
  }

  // Straight road, externally or adjacently tagged.
  static void read(Reader& r, V& v) {
    if constexpr (tagging_of<V>() == Tagging::External) {
      bool content = false;
      size_t i = read_external_enum(r, enum_desc<V>, [&](size_t k, Reader& cr) {
        content = true;
        read_alternative(k, cr, v);
      });
      if (!content) emplace_unit(i, v);
    } else {
      static_assert(tagging_of<V>() == Tagging::Adjacent, "an internally tagged enum needs its own reader");
      static const ws::AdjacentDesc desc{enum_desc<V>,    Enum<V>::expecting, unit_index(),
                                         value_expecting, Enum<V>::tag,       Enum<V>::content};
      ws::read_adjacent(
          r, desc, [&](size_t k, ws::Src s) { read_content(k, s, v); }, [&](size_t k) { emplace_unit(k, v); });
    }
  }

  // Alternative i's value, read on the straight road into v.
  static void read_alternative(size_t i, Reader& r, V& v) {
    visit_index<V>(i, [&](auto ic) {
      constexpr size_t I = decltype(ic)::value;
      if constexpr (Enum<V>::variants[I].kind != VariantKind::Unit) {
        Codec<std::variant_alternative_t<I, V>>::read(r, v.template emplace<I>());
      }
    });
  }

  // The content of an adjacently tagged variant on either road: a unit variant takes only nil,
  // a struct variant only a map.
  static void read_content(size_t i, ws::Src s, V& v) {
    visit_index<V>(i, [&](auto ic) {
      constexpr size_t I = decltype(ic)::value;
      constexpr VariantKind kind = Enum<V>::variants[I].kind;
      using A = std::variant_alternative_t<I, V>;
      if constexpr (kind == VariantKind::Unit) {
        if (!s.r.take_nil()) ws::fail_type(s, expecting_of<A>());
        v.template emplace<I>();
      } else {
        if constexpr (kind == VariantKind::Struct) {
          if (s.r.peek_kind() != Kind::Map) ws::fail_type(s, expecting_of<A>());
        }
        A& a = v.template emplace<I>();
        if (s.buffered) {
          Codec<A>::read_held(s.r, a);
        } else {
          Codec<A>::read(s.r, a);
        }
      }
    });
  }

  static void emplace_unit(size_t i, V& v) {
    visit_index<V>(i, [&](auto ic) {
      constexpr size_t I = decltype(ic)::value;
      if constexpr (Enum<V>::variants[I].kind == VariantKind::Unit) v.template emplace<I>();
    });
  }

  // The one unit variant of an adjacently tagged enum, or count when it has none.
  static constexpr size_t unit_index() {
    for (size_t i = 0; i < count; ++i) {
      if (Enum<V>::variants[i].kind == VariantKind::Unit) return i;
    }
    return count;
  }

  static constexpr auto value_expecting = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, count>{expecting_of<std::variant_alternative_t<I, V>>()...};
  }
  (std::make_index_sequence<count>{});
};

template <class... A>
requires HasEnum<std::variant<A...>>
struct Codec<std::variant<A...>> : VariantCodec<std::variant<A...>> {
};

// ---- entry points ----

template <class T>
concept Writable = requires(Writer& w, const T& v) {
  Codec<T>::write(w, v);
};
template <class T>
concept Readable = requires(Reader& r, T& v) {
  Codec<T>::read(r, v);
};

template <Writable T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}
// The one-entry map {name: value}.
template <Writable T>
void write_variant(Writer& w, std::string_view name, const T& v) {
  w.variant_head(name);
  Codec<T>::write(w, v);
}
template <Readable T>
void read(Reader& r, T& v) {
  Codec<T>::read(r, v);
}
template <Readable T>
T read(Reader& r) {
  T v{};
  Codec<T>::read(r, v);
  return v;
}

}  // namespace qv::proto
