// The historical coercion: frequency resolution, daily-index normalisation and the metadata call.
#include "state.hpp"

namespace orvane {

namespace {

// Lines of the traceback entries, one per step (the binder's own errors take
// lines 1 to 3).
enum Line : int {
    kResolve = 4,
    kLookupIntraday = 5,
    kClassify = 6,
    kReadIndex = 7,
    kReadNames = 8,
    kSearchNames = 9,
    kLookupNormalize = 10,
    kNormalize = 11,
    kLookupAttach = 12,
    kAttach = 13,
};

// "1D" for None or "", else freq.upper(), with "D" folded into "1D".
Ref resolve_freq(PyObject *freq) {
    // `freq` is None or exactly a str (checked by the binder), so its truth is
    // its length and its upper is str.upper; "1D" is already upper-case.
    if (freq == Py_None || PyUnicode_GET_LENGTH(freq) == 0) return Ref::take(Borrowed(str(S::freq_1D)));
    Ref upper = Ref::steal(PyObject_VectorcallMethod(str(S::upper), &freq, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                     nullptr));
    if (!upper) return Ref();
    if (PyUnicode_Compare(upper.get(), str(S::freq_1D)) == 0 || PyUnicode_Compare(upper.get(), str(S::freq_D)) == 0)
        return Ref::take(Borrowed(str(S::freq_1D)));
    return upper;
}

// Whether "DATE" is among the frame's index level names (`names or []`).
// 1, 0, or -1 with an exception set. The reads and the test run Python code.
int has_date_level(Call &call, PyObject *frame) {
    call.line = kReadIndex;
    Ref index = Ref::steal(PyObject_GetAttr(frame, str(S::index)));
    if (!index) return -1;
    call.line = kReadNames;
    Ref names = Ref::steal(PyObject_GetAttr(index.get(), str(S::names)));
    if (!names) return -1;
    call.line = kSearchNames;
    const int truth = PyObject_IsTrue(names.get());
    if (truth <= 0) return truth;  // an empty list holds nothing
    return PySequence_Contains(names.get(), str(S::DATE));
}

}  // namespace

Ref coerce_historical_ohlcv_body(Call &call) {
    call.line = kResolve;
    Ref resolved = resolve_freq(call.arg[1].get());
    if (!resolved) return Ref();

    call.line = kLookupIntraday;
    Ref is_intraday = lookup_global(call, S::is_intraday_freq);
    if (!is_intraday) return Ref();
    call.line = kClassify;
    PyObject *classify_args[2] = {nullptr, resolved.get()};
    Ref answer = Ref::steal(
        PyObject_Vectorcall(is_intraday.get(), classify_args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!answer) return Ref();
    const int intraday = PyObject_IsTrue(answer.get());
    if (intraday < 0) return Ref();

    Ref frame = Ref::take(call.arg[0]);
    S semantics = S::timestamp;
    if (!intraday) {
        const int dated = has_date_level(call, frame.get());
        if (dated < 0) return Ref();
        if (dated) {
            call.line = kLookupNormalize;
            Ref normalize = lookup_global(call, S::normalize_daily_index);
            if (!normalize) return Ref();
            call.line = kNormalize;
            PyObject *args[3] = {nullptr, frame.get(), str(S::DATE)};
            frame = Ref::steal(PyObject_Vectorcall(normalize.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                   kwnames(Kw::date_level)));
            if (!frame) return Ref();
        }
        semantics = S::calendar_date;
    }

    call.line = kLookupAttach;
    Ref attach = lookup_global(call, S::attach_orvane_meta);
    if (!attach) return Ref();
    call.line = kAttach;
    PyObject *args[7] = {nullptr,           frame.get(),       resolved.get(),    str(semantics),
                         call.arg[2].get(), call.arg[3].get(), call.arg[4].get()};
    return Ref::steal(
        PyObject_Vectorcall(attach.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames(Kw::attach_orvane_meta)));
}

}  // namespace orvane
