#pragma once
// The shared point records of the job documents, in millimetres.

namespace tessaline::job {

struct Xy {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Xy&, const Xy&) = default;
};

struct Xyz {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    friend bool operator==(const Xyz&, const Xyz&) = default;
};

// The least and greatest coordinates reached.
struct Bounds {
    Xyz min;
    Xyz max;
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

}  // namespace tessaline::job
