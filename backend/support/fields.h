// Records described once: a record type lists its members as a tuple of Field values
// (JSON name, member pointer, whether a reader must find it). Writers, readers and
// other forms walk that list, so adding a member means adding one line to it.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

namespace bv {

template <class Record, class Member>
struct Field {
    std::string_view name;
    Member Record::*member;
    bool required = false;   // a reader fails when the member is absent
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member, bool required = false) {
    return {name, member, required};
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
