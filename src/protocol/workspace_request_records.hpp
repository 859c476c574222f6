/*
 * Specialises Rec for the argument structs of the operations, tying together a name, a
 * compile-time array of keys with their presence, and a walk over the members. The walk and the
 * array run in the same order, so code that counts the calls to f can match call i with fields[i];
 * a change to one has to be made in the other. Rec has no general definition, so using a type
 * without a specialisation fails to compile. Inside wsreq_detail it hides the Rec of qv::proto, a
 * different template that lists member pointers.
 */
#pragma once
// Field tables of the workspace request argument records, shared by the writer and the
// decoder so both agree on names and order. Internal to the protocol library.
#include <array>
#include <string_view>

#include "protocol/record.hpp"
#include "protocol/workspace_request.hpp"

namespace qv::proto::wsreq_detail {

// Rec<T>: `variant` (the CamelCase name used in error texts), `fields` in declaration order,
// and each(a, f) calling f on every member in that order. Unit operations have no fields.
template <class T>
struct Rec;

constexpr FieldDesc req_field(std::string_view name) { return {name, Presence::Required}; }
// Used here for the three cursor fields, of GitDiff, GitHistory and GitCommitDetail. The other
// keys, start_point and after_output_seq among them, are marked Required.
constexpr FieldDesc opt_field(std::string_view name) { return {name, Presence::Optional}; }

// The array type is spelled out with size 0 because class template deduction has no element to
// work from in an empty list. each still exists and does nothing, so generic code can walk a unit
// operation without a special case.
#define QV_UNIT_REC(T, V)                                  \
  template <>                                              \
  struct Rec<req::T> {                                     \
    static constexpr std::string_view variant = V;         \
    static constexpr std::array<FieldDesc, 0> fields = {}; \
    template <class A, class F>                            \
    static void each(A&, F&&) {}                           \
  };

// These six get an empty fields array, which is what makes is_unit_op true for them and false for
// the records below.
QV_UNIT_REC(Capabilities, "Capabilities")
QV_UNIT_REC(GitSummary, "GitSummary")
QV_UNIT_REC(GitStatus, "GitStatus")
QV_UNIT_REC(GitListRefs, "GitListRefs")
QV_UNIT_REC(ShellList, "ShellList")
QV_UNIT_REC(ShellCloseAll, "ShellCloseAll")
#undef QV_UNIT_REC

template <>
struct Rec<req::Cancel> {
  static constexpr std::string_view variant = "Cancel";
  static constexpr std::array fields = {req_field("target_request_id")};
  // A is deduced, so the same walk serves a const record being written and a mutable one being
  // filled. f is called as an lvalue, once per member, so state it holds carries over from one
  // call to the next.
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.target_request_id);
  }
};
template <>
struct Rec<req::ListDirectory> {
  static constexpr std::string_view variant = "ListDirectory";
  // The array size is deduced from the list. Names and members meet by position: fields[1] is
  // "offset" and the second call of f gets a.offset. Swapping two entries here but not in each
  // would put the limit under the offset's key.
  static constexpr std::array fields = {req_field("path"), req_field("offset"), req_field("limit")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.path);
    f(a.offset);
    f(a.limit);
  }
};
template <>
struct Rec<req::SearchFiles> {
  static constexpr std::string_view variant = "SearchFiles";
  static constexpr std::array fields = {req_field("query"), req_field("limit")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.query);
    f(a.limit);
  }
};
template <>
struct Rec<req::ReadFile> {
  static constexpr std::string_view variant = "ReadFile";
  // The members differ in type in records like this, so f has to be generic or overloaded; a
  // callback for one fixed type does not compile.
  static constexpr std::array fields = {req_field("path"), req_field("max_bytes"), req_field("image_variant")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.path);
    f(a.max_bytes);
    f(a.image_variant);
  }
};
template <>
struct Rec<req::GitDiff> {
  static constexpr std::string_view variant = "GitDiff";
  // The optional key sits between two required ones and keeps its place: target is 0, cursor 1,
  // max_bytes 2, whether or not a cursor is set.
  static constexpr std::array fields = {req_field("target"), opt_field("cursor"), req_field("max_bytes")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.target);
    f(a.cursor);
    f(a.max_bytes);
  }
};
template <>
struct Rec<req::GitHistory> {
  static constexpr std::string_view variant = "GitHistory";
  // Five keys, with the optional cursor at position 3, ahead of the required limit. each has to
  // follow with five calls in this order.
  static constexpr std::array fields = {req_field("query"), req_field("author"), req_field("reference"),
                                        opt_field("cursor"), req_field("limit")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.query);
    f(a.author);
    f(a.reference);
    f(a.cursor);
    f(a.limit);
  }
};
template <>
struct Rec<req::GitCommitDetail> {
  static constexpr std::string_view variant = "GitCommitDetail";
  static constexpr std::array fields = {req_field("oid"), opt_field("cursor"), req_field("max_bytes")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.oid);
    f(a.cursor);
    f(a.max_bytes);
  }
};

// #T turns the macro argument into the name, so GitStage yields "GitStage"; renaming the struct
// therefore also changes the text. QV_UNIT_REC takes the name as a separate argument instead.
#define QV_PATHS_REC(T)                                                \
  template <>                                                          \
  struct Rec<req::T> {                                                 \
    static constexpr std::string_view variant = #T;                    \
    static constexpr std::array fields = {req_field("paths")};         \
    template <class A, class F>                                        \
    static void each(A& a, F&& f) {                                    \
      f(a.paths);                                                      \
    }                                                                  \
  };
// These three share one shape, a single required "paths" key, and stay distinct types so that the
// operation is told by the type and not by its data.
QV_PATHS_REC(GitStage)
QV_PATHS_REC(GitUnstage)
QV_PATHS_REC(GitDiscard)
#undef QV_PATHS_REC

template <>
struct Rec<req::GitApplyPatch> {
  static constexpr std::string_view variant = "GitApplyPatch";
  static constexpr std::array fields = {req_field("patch"), req_field("reverse"), req_field("cached")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.patch);
    f(a.reverse);
    f(a.cached);
  }
};
template <>
struct Rec<req::GitCheckout> {
  static constexpr std::string_view variant = "GitCheckout";
  static constexpr std::array fields = {req_field("reference")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.reference);
  }
};
template <>
struct Rec<req::GitCreateBranch> {
  static constexpr std::string_view variant = "GitCreateBranch";
  static constexpr std::array fields = {req_field("name"), req_field("start_point")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.name);
    f(a.start_point);
  }
};
template <>
struct Rec<req::GitRenameBranch> {
  static constexpr std::string_view variant = "GitRenameBranch";
  static constexpr std::array fields = {req_field("name")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.name);
  }
};
template <>
struct Rec<req::GitDeleteBranch> {
  static constexpr std::string_view variant = "GitDeleteBranch";
  static constexpr std::array fields = {req_field("name"), req_field("force")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.name);
    f(a.force);
  }
};
template <>
struct Rec<req::GitCreateTag> {
  static constexpr std::string_view variant = "GitCreateTag";
  // "target" is also a key of GitDiff. The two do not meet, since a key is looked up within the
  // table of one operation.
  static constexpr std::array fields = {req_field("name"), req_field("target")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.name);
    f(a.target);
  }
};
template <>
struct Rec<req::GitCommit> {
  static constexpr std::string_view variant = "GitCommit";
  static constexpr std::array fields = {req_field("message"), req_field("amend"), req_field("push_after")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.message);
    f(a.amend);
    f(a.push_after);
  }
};
template <>
struct Rec<req::GitRemote> {
  static constexpr std::string_view variant = "GitRemote";
  static constexpr std::array fields = {req_field("kind")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.kind);
  }
};
template <>
struct Rec<req::GitCommitAction> {
  static constexpr std::string_view variant = "GitCommitAction";
  static constexpr std::array fields = {req_field("kind"), req_field("oid")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.kind);
    f(a.oid);
  }
};
template <>
struct Rec<req::GitReset> {
  static constexpr std::string_view variant = "GitReset";
  static constexpr std::array fields = {req_field("oid"), req_field("mode")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.oid);
    f(a.mode);
  }
};
template <>
struct Rec<req::ShellCreate> {
  static constexpr std::string_view variant = "ShellCreate";
  static constexpr std::array fields = {req_field("cols"), req_field("rows")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.cols);
    f(a.rows);
  }
};
template <>
struct Rec<req::ShellInput> {
  static constexpr std::string_view variant = "ShellInput";
  // The table holds a name and a presence, nothing about the value's form. How bytes is encoded is
  // left to the callback given to each.
  static constexpr std::array fields = {req_field("shell_id"), req_field("input_seq"), req_field("bytes")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.shell_id);
    f(a.input_seq);
    f(a.bytes);
  }
};
template <>
struct Rec<req::ShellResize> {
  static constexpr std::string_view variant = "ShellResize";
  // Positions belong to the record: cols is 1 here, after the shell id, but 0 in ShellCreate.
  static constexpr std::array fields = {req_field("shell_id"), req_field("cols"), req_field("rows")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.shell_id);
    f(a.cols);
    f(a.rows);
  }
};
template <>
struct Rec<req::ShellSnapshot> {
  static constexpr std::string_view variant = "ShellSnapshot";
  static constexpr std::array fields = {req_field("shell_id"), req_field("after_output_seq")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.shell_id);
    f(a.after_output_seq);
  }
};
template <>
struct Rec<req::ShellClose> {
  static constexpr std::string_view variant = "ShellClose";
  static constexpr std::array fields = {req_field("shell_id")};
  template <class A, class F>
  static void each(A& a, F&& f) {
    f(a.shell_id);
  }
};

// Worked out at compile time from the size of the array, so giving a unit operation its first
// field turns this false with no other edit.
template <class T>
constexpr bool is_unit_op = Rec<T>::fields.empty();

// Names of the argument enums, in variant order.
inline constexpr std::array<std::string_view, 2> kImageVariantNames = {"thumbnail", "original"};
// The position is the index, so "pull" is 1. Inserting a name before the end shifts the index of
// those after it.
inline constexpr std::array<std::string_view, 3> kGitRemoteKindNames = {"fetch", "pull", "push"};
inline constexpr std::array<std::string_view, 2> kGitCommitActionKindNames = {"revert", "cherry_pick"};
inline constexpr std::array<std::string_view, 3> kGitResetModeNames = {"soft", "mixed", "hard"};
// The index order is working_tree 0, staged 1, path 2, commit 3. A reordering here has to go
// together with the order of the target's alternatives.
inline constexpr std::array<std::string_view, 4> kGitDiffTargetNames = {"working_tree", "staged", "path", "commit"};

}  // namespace qv::proto::wsreq_detail
