// What may have changed in the dicts that the cached lookups read, and one answer kept about another dict.
#pragma once

#include "refs.hpp"

#include <cstdint>

namespace orvane {

// Tells whether either of two dicts may have changed since a mark was taken:
// the module namespace and the builtins dict, for the cached name lookups.
// Both dicts must outlive the follower (the module state holds them).
//
// Besides, it keeps one answer about one other dict (whether its keys are all
// exact str, for map_px_fields_to_vendor) for as long as that dict is
// unchanged: kept() gives it back, keep() replaces it, and any change of the
// dict, its release included, drops it. A dict released and another made at
// the same address never finds the old answer.
#if PY_VERSION_HEX >= 0x030C0000
// 3.12: ma_version_tag is deprecated (3.14 no longer keeps it), and dict
// watchers report every change of a watched dict, before it is made. One
// watcher serves both (an interpreter has only eight); without one, nothing
// is kept and every call checks again.
class DictChanges {
public:
    using Mark = std::uint64_t;

    // Starts following the two dicts; false, with no error set, if this
    // interpreter has no dict watcher left.
    bool follow(PyObject *first, PyObject *second) noexcept {
        const int watcher = watcher_id();
        if (watcher < 0) return false;
        if (PyDict_Watch(watcher, first) < 0 || PyDict_Watch(watcher, second) < 0) {
            PyErr_Clear();
            return false;
        }
        seen_.first = Borrowed(first);
        seen_.second = Borrowed(second);
        ++seen_.changes;
        return true;
    }
    Mark mark() const noexcept { return seen_.changes; }

    // The answer kept for `dict`: 1 or 0, or -1 if there is none or the dict
    // has changed since.
    static int kept(Borrowed dict) noexcept { return dict.is(seen_.kept) ? seen_.answer : -1; }

    // Keeps `answer` for `dict` in place of whatever was kept. The dict kept
    // before stops being watched (unless it is one of the two followed), so
    // that the dicts once passed here do not each keep calling the watcher
    // at every change for the rest of their lives. Runs no Python code.
    void keep(Borrowed dict, bool answer) noexcept {
        const int watcher = watcher_id();
        if (watcher < 0) return;
        if (!dict.is(seen_.kept)) {
            // Still alive: the watcher has not reported its release.
            if (seen_.kept && !followed(seen_.kept) && PyDict_Unwatch(watcher, seen_.kept.get()) < 0)
                PyErr_Clear();
            seen_.kept = Borrowed();
            seen_.answer = -1;
            if (PyDict_Watch(watcher, dict.get()) < 0) {
                PyErr_Clear();
                return;
            }
            seen_.kept = dict;
        }
        seen_.answer = answer ? 1 : 0;
    }

private:
    // The watcher's id, added on first use; -1 (asked only once) if the
    // interpreter has none left.
    int watcher_id() noexcept {
        if (watcher_ == kNotAsked && (watcher_ = PyDict_AddWatcher(&seen)) < 0) {
            PyErr_Clear();
            watcher_ = -1;
        }
        return watcher_;
    }

    static bool followed(Borrowed dict) noexcept { return dict.is(seen_.first) || dict.is(seen_.second); }

    static int seen(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) noexcept {
        const Borrowed changed(dict);
        if (changed.is(seen_.kept)) {
            seen_.answer = -1;
            if (event == PyDict_EVENT_DEALLOCATED) seen_.kept = Borrowed();
        }
        if (followed(changed)) ++seen_.changes;
        return 0;
    }

    // What the watcher's callback updates: it has no data of its own, so
    // this is one per process, as the module state is.
    struct Seen {
        std::uint64_t changes = 0;
        Borrowed first, second;  // the followed dicts, held by the module state
        Borrowed kept;           // watched, no count held: valid until its release is reported
        int answer = -1;
    };
    static Seen seen_;

    static constexpr int kNotAsked = -2;
    int watcher_ = kNotAsked;
};
inline DictChanges::Seen DictChanges::seen_;
#else
// 3.11: every change of a dict gives it a new ma_version_tag, unique in the
// process (PEP 509), and so does every new dict: the address and the tag
// together name one dict in one state.
class DictChanges {
public:
    struct Mark {
        std::uint64_t first = 0, second = 0;
        bool operator==(const Mark &other) const noexcept { return first == other.first && second == other.second; }
        bool operator!=(const Mark &other) const noexcept { return !(*this == other); }
    };

    bool follow(PyObject *first, PyObject *second) noexcept {
        first_ = first;
        second_ = second;
        return true;
    }
    // Only once following: the cache asks for a mark only then.
    Mark mark() const noexcept { return {tag(first_), tag(second_)}; }

    int kept(Borrowed dict) const noexcept {
        return dict.get() == kept_ && tag(dict.get()) == kept_tag_ ? answer_ : -1;
    }
    void keep(Borrowed dict, bool answer) noexcept {
        kept_ = dict.get();
        kept_tag_ = tag(dict.get());
        answer_ = answer ? 1 : 0;
    }

private:
    static std::uint64_t tag(PyObject *dict) noexcept {
        return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    }

    PyObject *first_ = nullptr;
    PyObject *second_ = nullptr;
    const void *kept_ = nullptr;  // compared only, never read through: the dict may be gone
    std::uint64_t kept_tag_ = 0;
    int answer_ = -1;
};
#endif

}  // namespace orvane
