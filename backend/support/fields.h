// Records described once: a record type lists its members as a tuple of Field values
// (JSON name, member pointer, whether a reader must find it). Writers, readers and
// other forms walk that list, so adding a member means adding one line to it.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace bv {

template <class Record, class Member>
struct Field {
    std::string_view name;
    Member Record::*member;
    bool required = false;   // a reader fails when the member is absent
    // Written only when it holds a value (an optional member added to a record later:
    // records without it keep the exact text they had).
    bool only_when_set = false;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member, bool required = false) {
    return {name, member, required};
}

// A member written only when set (see Field::only_when_set); never required.
template <class Record, class Member>
constexpr Field<Record, Member> field_when_set(std::string_view name, Member Record::*member) {
    return {name, member, false, true};
}

template <class T>
inline constexpr bool is_list = false;
template <class T, class A>
inline constexpr bool is_list<std::vector<T, A>> = true;

// Whether a writer leaves the field out of record `r` (an optional member that is unset,
// or a list written only when set that is empty).
template <class F, class R>
constexpr bool left_out(const F& f, const R& r) {
    if constexpr (requires { (r.*f.member).has_value(); }) return f.only_when_set && !(r.*f.member).has_value();
    else if constexpr (is_list<std::remove_cvref_t<decltype(r.*f.member)>>) return f.only_when_set && (r.*f.member).empty();
    else return false;
}

// Calls f(field) for every field of the list, in order.
template <class Fields, class F>
constexpr void for_each_field(const Fields& fields, F&& f) {
    std::apply([&](const auto&... each) { (f(each), ...); }, fields);
}

// Calls f(field, index) for every field of the list, in order.
template <class Fields, class F>
constexpr void for_each_field_indexed(const Fields& fields, F&& f) {
    std::size_t i = 0;
    std::apply([&](const auto&... each) { (f(each, i++), ...); }, fields);
}

// Whether `name` is the name of a field of the list.
template <class Fields>
constexpr bool has_field(const Fields& fields, std::string_view name) {
    bool found = false;
    for_each_field(fields, [&](const auto& f) { found = found || f.name == name; });
    return found;
}

}  // namespace bv
