// orvane_data._fill: the frame's one pass over every row, in threads without the GIL.
//
// A conversion lays the bars out as one row per identifier of (field, stamp)
// cells. Each field's values come as one float64 per input row, with the
// cell each row goes to; writing them is a scatter over every row, and,
// where some cells have no bar, a fill of the field's cells with NaN first.
// Both are loops over memory that the interpreter has no part in: they run
// with the GIL released, split over threads, each page of the field touched
// by one thread.
#include "refs.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <vector>

namespace orvane {
namespace {

// A buffer held for as long as the handle lives, released on every exit.
class Buffer {
public:
    Buffer() noexcept { std::memset(&view_, 0, sizeof view_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() {
        if (view_.obj) PyBuffer_Release(&view_);
    }

    // False, with the exception set, where `obj` exports no such buffer.
    bool get(Borrowed obj, int flags) { return PyObject_GetBuffer(obj.get(), &view_, flags) == 0; }
    const Py_buffer &view() const noexcept { return view_; }

private:
    Py_buffer view_;
};

// The struct format without its byte-order prefix ("<d" and "=d" are "d" on this machine's order).
const char *bare(const char *format) {
    if (!format) return "B";
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    return format;
}

bool is_float64(const Py_buffer &b) { return b.itemsize == 8 && std::strcmp(bare(b.format), "d") == 0; }

bool is_int64(const Py_buffer &b) {
    const char *f = bare(b.format);
    return b.itemsize == 8 && (std::strcmp(f, "q") == 0 || std::strcmp(f, "l") == 0);
}

// Runs work(begin, end) over [0, count) in up to `threads` parts, the first in
// this thread. Parts of fewer than `grain` items are not worth a thread. A
// thread that cannot be started leaves its part to this one.
template <typename Work>
void in_parts(Py_ssize_t count, Py_ssize_t threads, Py_ssize_t grain, const Work &work) {
    Py_ssize_t parts = count / grain + 1;
    if (parts > threads) parts = threads;
    if (parts <= 1) {
        work(0, count);
        return;
    }
    std::vector<std::thread> started;
    started.reserve(static_cast<size_t>(parts - 1));
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> left;
    for (Py_ssize_t p = 1; p < parts; ++p) {
        Py_ssize_t begin = count * p / parts, end = count * (p + 1) / parts;
        try {
            started.emplace_back([&work, begin, end] { work(begin, end); });
        } catch (const std::exception &) {
            left.emplace_back(begin, end);
        }
    }
    work(0, count / parts);
    for (auto &range : left) work(range.first, range.second);
    for (auto &thread : started) thread.join();
}

constexpr Py_ssize_t kGrain = 1 << 16;  // rows (or cells) per thread at the least

// A whole number from args[at]; -1 with the exception set where it is none.
Py_ssize_t count_arg(PyObject *const *args, int at, const char *name) {
    Py_ssize_t value = PyNumber_AsSsize_t(args[at], PyExc_OverflowError);
    if (value == -1 && PyErr_Occurred()) return -1;
    if (value < 0) {
        PyErr_Format(PyExc_ValueError, "scatter_field(): %s must be 0 or more, got %zd", name, value);
        return -1;
    }
    return value;
}

const char kScatterDoc[] =
    "scatter_field(frame, cells, values, field, n_stamps, gaps, threads, /)\n"
    "--\n"
    "\n"
    "Write one field's values into the frame's rows, one value per input row.\n"
    "\n"
    "frame is a writable C-contiguous float64 array of one row per identifier,\n"
    "each n_fields * n_stamps cells (field after field, stamp after stamp);\n"
    "cells holds, as int64, each input row's cell in the first field\n"
    "(identifier * n_fields * n_stamps + stamp); values, as float64, each\n"
    "row's value. The value goes n_stamps * field cells further on. With gaps\n"
    "true the field's cells are first set to NaN, for the cells that no row\n"
    "writes. Runs in up to threads threads without the GIL; every cell is\n"
    "checked before any is written (ValueError).";

PyObject *scatter_field(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 7) {
        PyErr_Format(PyExc_TypeError, "scatter_field() takes exactly 7 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    Buffer frame, cells, values;
    if (!frame.get(Borrowed(args[0]), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return nullptr;
    if (!cells.get(Borrowed(args[1]), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return nullptr;
    if (!values.get(Borrowed(args[2]), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return nullptr;
    const Py_buffer &f = frame.view(), &c = cells.view(), &v = values.view();
    if (f.ndim != 2 || !is_float64(f)) {
        PyErr_SetString(PyExc_TypeError, "scatter_field(): frame must be a 2-D float64 array");
        return nullptr;
    }
    if (c.ndim != 1 || !is_int64(c) || v.ndim != 1 || !is_float64(v)) {
        PyErr_SetString(PyExc_TypeError, "scatter_field(): cells must be a 1-D int64 array and values a 1-D float64 array");
        return nullptr;
    }
    const Py_ssize_t rows = c.shape[0];
    if (v.shape[0] != rows) {
        PyErr_Format(PyExc_ValueError, "scatter_field(): %zd cells but %zd values", rows, v.shape[0]);
        return nullptr;
    }
    const Py_ssize_t field = count_arg(args, 3, "field");
    if (field < 0) return nullptr;
    const Py_ssize_t n_stamps = count_arg(args, 4, "n_stamps");
    if (n_stamps < 0) return nullptr;
    const int gaps = PyObject_IsTrue(args[5]);
    if (gaps < 0) return nullptr;
    Py_ssize_t threads = count_arg(args, 6, "threads");
    if (threads < 0) return nullptr;
    if (threads == 0) threads = 1;
    const Py_ssize_t n_ids = f.shape[0], width = f.shape[1];
    if (n_stamps == 0 ? width != 0 : (width % n_stamps != 0 || field >= width / n_stamps)) {
        PyErr_Format(PyExc_ValueError, "scatter_field(): field %zd of %zd stamps is not in a frame row of %zd cells",
                     field, n_stamps, width);
        return nullptr;
    }

    double *out = static_cast<double *>(f.buf);
    const int64_t *at = static_cast<const int64_t *>(c.buf);
    const double *in = static_cast<const double *>(v.buf);
    const int64_t total = static_cast<int64_t>(n_ids) * width;
    const int64_t offset = static_cast<int64_t>(field) * n_stamps;
    Py_ssize_t bad = -1;  // the first row whose cell is not in the frame
    Py_BEGIN_ALLOW_THREADS
    // Every cell checked first, so that a bad one leaves the frame as it was.
    in_parts(rows, threads, kGrain, [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t i = begin; i < end; ++i) {
            const int64_t cell = at[i];
            if (cell < 0 || cell >= total || cell % width >= n_stamps) {
                // The first bad row of all the parts: the smallest, whichever part sees it.
                Py_ssize_t seen = __atomic_load_n(&bad, __ATOMIC_RELAXED);
                while ((seen < 0 || i < seen) &&
                       !__atomic_compare_exchange_n(&bad, &seen, i, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
                }
                return;
            }
        }
    });
    if (bad < 0) {
        if (gaps) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            in_parts(n_ids, threads, kGrain / (n_stamps ? n_stamps : 1) + 1, [&](Py_ssize_t begin, Py_ssize_t end) {
                for (Py_ssize_t r = begin; r < end; ++r) {
                    double *row = out + static_cast<int64_t>(r) * width + offset;
                    for (Py_ssize_t s = 0; s < n_stamps; ++s) row[s] = nan;
                }
            });
        }
        in_parts(rows, threads, kGrain, [&](Py_ssize_t begin, Py_ssize_t end) {
            for (Py_ssize_t i = begin; i < end; ++i) out[at[i] + offset] = in[i];
        });
    }
    Py_END_ALLOW_THREADS
    if (bad >= 0) {
        PyErr_Format(PyExc_ValueError, "scatter_field(): row %zd's cell %lld is not a cell of the frame's first field",
                     bad, static_cast<long long>(at[bad]));
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"scatter_field", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(scatter_field)), METH_FASTCALL,
     kScatterDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot kSlots[] = {
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "orvane_data._fill",
    "The frame's passes over every row, in threads without the GIL: the scatter of a field's values into\n"
    "the frame's cells, and the NaN fill of the cells without a bar.",
    0,
    kMethods,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace orvane

PyMODINIT_FUNC PyInit__fill(void);
PyMODINIT_FUNC PyInit__fill(void) { return PyModuleDef_Init(&orvane::kModule); }
