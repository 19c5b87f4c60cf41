// Streaming JSON output: values appended straight to one text, in the compact style
// ({"a":1}, WebSocket frames) or the line style ({"a": 1}, files), and records written
// member by member from their field lists. Every typed record and message goes out
// through these; the separators and keys of hot loops are written as one literal.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "support/fields.h"
#include "support/json_text.h"

namespace bv::json_out {

using json_text::append_string;

// Appends to one text (std::string or HugeBuf) in the compact or the line style.
template <class Sink, bool Line>
struct OutT {
    static constexpr bool line = Line;
    Sink& s;

    void comma() { s.append(Line ? std::string_view(", ") : std::string_view(",")); }
    // "key": (the keys here need no escaping), after a comma unless `first`: one append.
    void key(std::string_view k, bool first = true) {
        char buf[96];
        if (k.size() > sizeof buf - 8) {
            if (!first) comma();
            s.push_back('"');
            s.append(k);
            s.append(Line ? std::string_view("\": ") : std::string_view("\":"));
            return;
        }
        char* p = buf;
        if (!first) {
            *p++ = ',';
            if (Line) *p++ = ' ';
        }
        *p++ = '"';
        std::memcpy(p, k.data(), k.size());
        p += k.size();
        *p++ = '"';
        *p++ = ':';
        if (Line) *p++ = ' ';
        s.append(buf, static_cast<std::size_t>(p - buf));
    }
    // A separator and key given whole in both styles: one append (hot loops).
    void lit(std::string_view compact, std::string_view line_form) { s.append(Line ? line_form : compact); }
    void first_key(std::string_view k) { key(k); }
    void next_key(std::string_view k) { key(k, false); }
    void real(double v) {
        char buf[json_text::kRealChars];
        s.append(buf, static_cast<std::size_t>(json_text::put_real(buf, v) - buf));
    }
    void integer(std::int64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        s.append(buf, static_cast<std::size_t>(r.ptr - buf));
    }
    void text(std::string_view v) {
        if constexpr (std::is_same_v<Sink, std::string>) {
            append_string(s, v);
        } else {
            std::string t;
            append_string(t, v);
            s.append(t);
        }
    }
    void boolean(bool v) { s.append(v ? std::string_view("true") : std::string_view("false")); }
    void null() { s.append(std::string_view("null")); }
    void opt(const std::optional<double>& v) { v ? real(*v) : null(); }
    void opt(const std::optional<std::int64_t>& v) { v ? integer(*v) : null(); }
    void opt(const std::optional<std::string>& v) { v ? text(*v) : null(); }
    void value(const ojson& v) {
        std::string t;
        json_text::append_value(t, v, Line ? json_text::Style::line : json_text::Style::compact);
        s.append(t);
    }
};

using Compact = OutT<std::string, false>;

// A record member's value in its JSON form.
template <class O>
void app_member(O& o, const std::string& v) { o.text(v); }
template <class O>
void app_member(O& o, double v) { o.real(v); }
template <class O>
void app_member(O& o, std::int64_t v) { o.integer(v); }
template <class O>
void app_member(O& o, bool v) { o.boolean(v); }
template <class O, class T>
void app_member(O& o, const std::optional<T>& v) {
    if (v) app_member(o, *v);
    else o.null();
}
template <class O, class E>
    requires std::is_enum_v<E>
void app_member(O& o, E v) { o.text(to_text(v)); }
template <class O>
void app_member(O& o, const ojson& v) {
    if (v.is_string()) o.text(v.get_ref<const std::string&>());
    else if (v.is_null()) o.null();
    else o.value(v);
}

// The separator and key of each member of the record list `Fields` in one style
// (`,"name":` or `, "name": `), made once: a member goes out in one append.
template <bool Line, const auto& Fields>
const auto& member_keys() {
    static const auto keys = [] {
        std::array<std::string, std::tuple_size_v<std::remove_cvref_t<decltype(Fields)>>> k;
        for_each_field_indexed(Fields, [&](const auto& f, std::size_t i) {
            k[i] = std::string(Line ? ", \"" : ",\"") + std::string(f.name) + (Line ? "\": " : "\":");
        });
        return k;
    }();
    return keys;
}

// Appends a member's key from `keys`, after its separator unless it is the first written.
template <class O, class Keys>
void app_key(O& o, const Keys& keys, std::size_t i, bool first) {
    const std::string& k = keys[i];
    const std::size_t skip = first ? (O::line ? 2 : 1) : 0;
    o.s.append(k.data() + skip, k.size() - skip);
}

// How app_record writes each member: as app_member does, none left out but as the field
// list says.
struct AllMembers {
    static constexpr bool leaves_out(std::string_view) { return false; }
    template <class O, class V>
    void write(O& o, std::string_view, const V& v) const { app_member(o, v); }
};

// A described record: its fields as members, in order (an unset only_when_set member left
// out). `members` may leave out more (leaves_out(name)) or write a member its own way
// (write(o, name, value)).
// The members of a described record inside an object being written (`first`: none
// written before them); returns whether it is still empty.
template <const auto& Fields, class O, class R, class Members = AllMembers>
bool app_members(O& o, const R& r, bool first, const Members& members = {}) {
    const auto& keys = member_keys<O::line, Fields>();
    for_each_field_indexed(Fields, [&](const auto& f, std::size_t i) {
        if (left_out(f, r) || members.leaves_out(f.name)) return;
        app_key(o, keys, i, first);
        first = false;
        members.write(o, f.name, r.*f.member);
    });
    return first;
}

template <const auto& Fields, class O, class R, class Members = AllMembers>
void app_record(O& o, const R& r, const Members& members = {}) {
    o.s.push_back('{');
    app_members<Fields>(o, r, true, members);
    o.s.push_back('}');
}

// An array of records, each written by `app_item(o, item)`.
template <class O, class T, class F>
void app_array(O& o, std::span<const T> items, F&& app_item) {
    o.s.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) o.comma();
        app_item(o, items[i]);
    }
    o.s.push_back(']');
}

// A list member: each element in its member form (a record type's own app_member is found
// through the writer's namespace).
template <class O, class T>
void app_member(O& o, const std::vector<T>& v) {
    app_array(o, std::span<const T>(v), [](O& out, const T& x) { app_member(out, x); });
}

// Runs `f(out)` as one value of the writer, in the writer's style.
template <class F>
void write_with(json_text::Writer& w, F&& f) {
    w.raw("");
    if (w.line_style()) {
        OutT<std::string, true> o{w.str()};
        f(o);
    } else {
        Compact o{w.str()};
        f(o);
    }
}

}  // namespace bv::json_out
