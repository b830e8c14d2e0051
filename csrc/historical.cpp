// The historical coercion: frequency resolution, daily-index normalisation and the metadata call.
#include "bodies.hpp"
#include "call.hpp"
#include "lookup.hpp"
#include "refs.hpp"
#include "state.hpp"
#include "strings.hpp"

namespace orvane {

namespace {

// Lines of the traceback entries, one per step (the binder's own errors take
// lines 1 to 3).
constexpr Line kResolve = Line::step<4>();
constexpr Line kLookupIntraday = Line::step<5>();
constexpr Line kClassify = Line::step<6>();
constexpr Line kReadIndex = Line::step<7>();
constexpr Line kReadNames = Line::step<8>();
constexpr Line kSearchNames = Line::step<9>();
constexpr Line kLookupNormalize = Line::step<10>();
constexpr Line kNormalize = Line::step<11>();
constexpr Line kLookupAttach = Line::step<12>();
constexpr Line kAttach = Line::step<13>();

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

Ref coerce_historical_ohlcv_body(Call &call, Borrowed df, Borrowed freq, Borrowed output_tz, Borrowed exchange_tz,
                                 Borrowed frame_schema) {
    call.line = kResolve;
    Ref resolved = resolve_freq(freq.get());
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

    Ref frame = Ref::take(df);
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
    PyObject *args[7] = {nullptr,         frame.get(),       resolved.get(),      str(semantics),
                         output_tz.get(), exchange_tz.get(), frame_schema.get()};
    return Ref::steal(
        PyObject_Vectorcall(attach.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames(Kw::attach_orvane_meta)));
}

}  // namespace orvane
