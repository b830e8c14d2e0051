// A call in progress and its traceback entry: the entries, their lines, and the call's namespace and step.
#pragma once

#include "python.hpp"
#include "table.hpp"

namespace orvane {

// Traceback entries: one per function, then initialisation.
constexpr int kInitEntry = kFunctionCount;
constexpr int kEntryCount = kFunctionCount + 1;

// An entry's line number tells the failing step apart: 1 to 3 for the
// binder, from 4 on for the steps of a body or of initialisation, and the
// last one for a call refused at the recursion limit.
constexpr int kFirstStepLine = 4;
constexpr int kMaxLine = 14;
constexpr int kRecursionLine = kMaxLine;

// A traceback entry's line. Each range has its own constructor, checked at
// compile time, and there is no other way to make one: an entry can never ask
// for a code object that was not built, and a step can never take the
// binder's lines or the recursion refusal's.
class Line {
public:
    // The binder's own: the count, the keywords, a truth value.
    template <int N>
    static constexpr Line binder() noexcept {
        static_assert(N >= 1 && N < kFirstStepLine, "the binder's lines are 1 to 3");
        return Line(N);
    }
    // A step of a body or of initialisation.
    template <int N>
    static constexpr Line step() noexcept {
        static_assert(N >= kFirstStepLine && N < kRecursionLine,
                      "a step's line lies between the binder's and the recursion refusal's");
        return Line(N);
    }
    // A call refused at the recursion limit, before anything is bound.
    static constexpr Line recursion() noexcept { return Line(kRecursionLine); }

    constexpr int number() const noexcept { return number_; }

private:
    constexpr explicit Line(int number) noexcept : number_(number) {}
    int number_;
};

// A call in progress: the function's namespace and the step reached, which
// the traceback entry reports as its line number when the call fails.
struct Call {
    PyObject *globals = nullptr;  // where the body's names are looked up
    Line line = Line::binder<1>();
};

// Adds the traceback entry of a function (or of initialisation) to the pending exception.
void add_traceback_entry(int entry, Line line, PyObject *globals);

}  // namespace orvane
