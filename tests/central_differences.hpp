// The check every derivative test makes: central differences of a function in each of n
// values in turn against its analytic derivatives.
#ifndef PLANO_TESTS_CENTRAL_DIFFERENCES_HPP
#define PLANO_TESTS_CENTRAL_DIFFERENCES_HPP

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

namespace plano_test {

// `f` gives the outputs at the present values x[0..n); `analytic(r, k)` is d output r / d x[k].
// They agree within `tol`, or within tol (1 + |numeric|) when `relative`.
inline void expect_central_differences(const std::function<std::vector<double>()> &f, double *x, size_t n,
                                       const std::function<double(size_t, size_t)> &analytic, double step,
                                       double tol, bool relative)
{
    for (size_t k = 0; k < n; ++k) {
        const double saved = x[k];
        x[k] = saved + step;
        const std::vector<double> plus = f();
        x[k] = saved - step;
        const std::vector<double> minus = f();
        x[k] = saved;
        ASSERT_EQ(plus.size(), minus.size());
        for (size_t r = 0; r < plus.size(); ++r) {
            const double numeric = (plus[r] - minus[r]) / (2 * step);
            EXPECT_NEAR(analytic(r, k), numeric, relative ? tol * (1.0 + std::fabs(numeric)) : tol)
                << "output " << r << ", value " << k;
        }
    }
}

}  // namespace plano_test

#endif
