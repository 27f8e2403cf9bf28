// zgpadm_: positions of the result, number of squarings, values for small
// matrices with known exponentials, the size and null-matrix stops, and the
// promise to touch nothing outside the stated workspace.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "tarnex/expm.h"

namespace {

using cd = std::complex<double>;
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

int need(int m, int degree) { return 4 * m * m + degree + 1; }

// Distance from a to b in units in the last place of b.
double ulps(double a, double b) {
    const double ulp = std::nextafter(std::fabs(b), INFINITY) - std::fabs(b);
    return std::fabs(a - b) / ulp;
}

// One call of zgpadm_.  The workspace is prefilled with NaN (stale contents
// must not matter) and followed by `guard` sentinel elements that must stay
// untouched.
struct Call {
    int degree, m;
    double t;
    std::vector<cd> h;
    int ldh;
    int lwork;
    static constexpr int guard = 8;
    static constexpr double sentinel = -12345.678;
    std::vector<cd> work;
    std::vector<int> ipiv;
    int expstart = -99, nsquare = -99, info = 99;

    Call(int degree_, int m_, double t_, std::vector<cd> h_, int ldh_ = -1, int lwork_ = -1)
        : degree(degree_), m(m_), t(t_), h(std::move(h_)), ldh(ldh_ < 0 ? m_ : ldh_),
          lwork(lwork_ < 0 ? need(m_, degree_) : lwork_) {
        work.assign(static_cast<std::size_t>(lwork) + guard, cd(nan_v, nan_v));
        for (int k = 0; k < guard; ++k) work[lwork + k] = cd(sentinel, sentinel);
        ipiv.assign(static_cast<std::size_t>(m > 0 ? m : 1) + 1, -7);
    }
    void run() {
        zgpadm_(&degree, &m, &t, h.data(), &ldh, work.data(), &lwork, ipiv.data(), &expstart,
                &nsquare, &info);
    }
    // Element (i, j), 1-based, of the result.
    cd at(int i, int j) const { return work[expstart - 1 + (i - 1) + (j - 1) * m]; }
    bool guard_intact() const {
        for (int k = 0; k < guard; ++k)
            if (work[lwork + k] != cd(sentinel, sentinel)) return false;
        return true;
    }
};

// First positions of blocks 1, 2, 3.
int block(int which, int m, int degree) { return degree + 2 + which * m * m; }

// Where the result lands, by degree modulo 6 and the parity of q.
int expected_start(int m, int degree, int q) {
    static constexpr int p_block[6] = {1, 1, 2, 2, 3, 3};
    static constexpr int q_block[6] = {2, 3, 3, 1, 1, 2};
    return block(q % 2 == 0 ? p_block[degree % 6] : q_block[degree % 6], m, degree);
}

// ---------------------------------------------------------------- m = 1

struct ScalarCase {
    int degree;
    double t;
    int nsquare;
    int expstart;
};

TEST(Zgpadm, ScalarExponential) {
    const ScalarCase cases[] = {
        {6, 0.2, 0, 9}, {6, 0.3, 1, 10}, {6, 1.0, 2, 9}, {6, -0.2, 0, 9},
        {5, 0.2, 0, 10},  // odd degree with q = 0: the sign of -R is undone
        {5, 0.3, 1, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "degree " << c.degree << " t " << c.t);
        Call call(c.degree, 1, c.t, {cd(1.0, 0.0)});
        call.run();
        EXPECT_EQ(call.nsquare, c.nsquare);
        EXPECT_EQ(call.expstart, c.expstart);
        EXPECT_EQ(call.info, 0);
        EXPECT_EQ(call.ipiv[0], 1);
        const cd e = call.at(1, 1);
        EXPECT_LE(ulps(e.real(), std::exp(c.t)), 4.0) << e.real();
        EXPECT_EQ(e.imag(), 0.0);
        EXPECT_TRUE(call.guard_intact());
    }
}

TEST(Zgpadm, SquaringsByNorm) {
    const struct {
        double norm;
        int q;
    } cases[] = {{0.2, 0}, {0.25, 0}, {0.3, 1}, {0.5, 1},  {0.51, 2}, {1.0, 2},
                 {1.99, 2}, {2.0, 3}, {4.0, 4}, {1000.0, 11}, {1e-300, 0}};
    // Row sums of the moduli 5 + 3 = 8 and 1 + 0.5, so ||H|| = 8 exactly and
    // |t| ||H|| is the listed norm without rounding.
    const std::vector<cd> h = {cd(3.0, 4.0), cd(1.0, 0.0), cd(0.0, -3.0), cd(0.0, 0.5)};
    for (const auto& c : cases) {
        Call call(6, 2, -c.norm / 8.0, h);
        call.run();
        EXPECT_EQ(call.nsquare, c.q) << "norm " << c.norm;
    }
}

// A NaN row sum never wins the running maximum: the norm comes from the
// other row (|t| * 1.5 = 3 -> q = 3).
TEST(Zgpadm, NanRowDoesNotSetTheNorm) {
    const std::vector<cd> h = {cd(nan_v, 0.0), cd(1.0, 0.0), cd(0.0, 1.0), cd(0.0, 0.5)};
    Call call(6, 2, 2.0, h);
    call.run();
    EXPECT_EQ(call.nsquare, 3);
}

// Every degree lands where the rotation of the blocks puts it, for both
// parities of q, and gives e^t (to the accuracy of the approximant).
TEST(Zgpadm, ResultPositionAndSignForEachDegree) {
    for (int degree = 2; degree <= 13; ++degree) {
        for (const double t : {0.2, 0.3}) {
            SCOPED_TRACE(testing::Message() << "degree " << degree << " t " << t);
            Call call(degree, 1, t, {cd(1.0, 0.0)});
            call.run();
            EXPECT_EQ(call.expstart, expected_start(1, degree, call.nsquare));
            const double tol = degree < 4 ? 1e-6 : degree == 4 ? 1e-13 : 1e-15;
            EXPECT_NEAR(call.at(1, 1).real(), std::exp(t), tol);
        }
    }
}

// ---------------------------------------------------------------- m = 2

// H = ((0, 1), (-1, 0)) by rows: exp(tH) is the rotation ((cos t, sin t), (-sin t, cos t)).
std::vector<cd> rotation_generator(int ldh) {
    std::vector<cd> h(static_cast<std::size_t>(ldh) * 2, cd(nan_v, nan_v));
    h[0] = 0.0;
    h[1] = -1.0;
    h[ldh] = 1.0;
    h[ldh + 1] = 0.0;
    return h;
}

void expect_rotation(const Call& call, double t) {
    const double c = std::cos(t), s = std::sin(t);
    const cd want[2][2] = {{c, s}, {-s, c}};
    for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 2; ++j) {
            EXPECT_NEAR(call.at(i, j).real(), want[i - 1][j - 1].real(), 4e-16) << i << "," << j;
            EXPECT_EQ(call.at(i, j).imag(), 0.0) << i << "," << j;
        }
}

TEST(Zgpadm, RotationMatrix) {
    const struct {
        int degree;
        double t;
        int nsquare, expstart;
    } cases[] = {{6, 1.0, 2, 12}, {6, 0.5, 1, 16}, {6, 0.1, 0, 12}, {5, 0.1, 0, 19},
                 {6, -1.0, 2, 12}};  // negative t: |t| in the norm, the sign kept in s
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "degree " << c.degree << " t " << c.t);
        Call call(c.degree, 2, c.t, rotation_generator(2));
        call.run();
        EXPECT_EQ(call.nsquare, c.nsquare);
        EXPECT_EQ(call.expstart, c.expstart);
        expect_rotation(call, c.t);
        EXPECT_EQ(call.info, 0);
        EXPECT_TRUE(call.guard_intact());
    }
}

// The workspace keeps the coefficients and X = s^2 H H after the call.
TEST(Zgpadm, WorkspaceLayout) {
    Call call(6, 2, 1.0, rotation_generator(2));
    call.run();
    const double c[] = {1.0, 1.0 / 2, 5.0 / 44, 1.0 / 66, 1.0 / 792, 1.0 / 15840, 1.0 / 665280};
    for (int k = 0; k < 7; ++k) {
        EXPECT_LE(ulps(call.work[k].real(), c[k]), 2.0) << "c(" << k + 1 << ")";
        EXPECT_EQ(call.work[k].imag(), 0.0);
    }
    // s = 1/4, H H = -I
    const cd x[] = {-1.0 / 16, 0.0, 0.0, -1.0 / 16};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(call.work[7 + k], x[k]) << "X element " << k;
}

// Only the leading m x m part of h is read, h is never written (padding
// rows included), and nothing past 4 m^2 + degree + 1 is touched even when
// lwork is larger.
TEST(Zgpadm, LeadingDimensionAndGuardBands) {
    const int m = 2, ldh = 5;
    Call packed(6, m, 0.7, rotation_generator(m));
    packed.run();

    std::vector<cd> h = rotation_generator(ldh);  // padding rows are NaN
    Call padded(6, m, 0.7, h, ldh, need(m, 6) + 3);
    for (int k = need(m, 6); k < padded.lwork; ++k) padded.work[k] = cd(Call::sentinel, 1.0);
    padded.run();

    EXPECT_EQ(std::memcmp(padded.h.data(), h.data(), h.size() * sizeof(cd)), 0);
    EXPECT_EQ(padded.expstart, packed.expstart);
    for (int i = 1; i <= m; ++i)
        for (int j = 1; j <= m; ++j) EXPECT_EQ(padded.at(i, j), packed.at(i, j));
    for (int k = need(m, 6); k < padded.lwork; ++k)
        EXPECT_EQ(padded.work[k], cd(Call::sentinel, 1.0)) << "position " << k + 1;
    EXPECT_TRUE(padded.guard_intact());
}

// A dense complex matrix: info is 0 and the pivots are written.  After
// scaling, ||s H|| < 1/2, so E - U = I - s H / 2 + ... is diagonally
// dominant and the factorisation takes no interchange.
TEST(Zgpadm, InfoAndPivots) {
    const int m = 5;
    std::vector<cd> h(m * m);
    for (int j = 0; j < m; ++j)
        for (int i = 0; i < m; ++i) h[i + j * m] = cd(std::sin(1.0 + i + 3 * j), std::cos(2.0 * i - j));
    Call call(6, m, 3.0, h);
    call.run();
    EXPECT_EQ(call.info, 0);
    for (int i = 0; i < m; ++i) EXPECT_EQ(call.ipiv[i], i + 1);
    EXPECT_EQ(call.ipiv[m], -7);  // nothing past m
    EXPECT_EQ(call.expstart, expected_start(m, 6, call.nsquare));
    EXPECT_TRUE(call.guard_intact());
}

// ---------------------------------------------------------------- stops

class ZgpadmDeath : public testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

constexpr char bad_sizes[] = "bad sizes (in input of ZGPADM)\n";
constexpr char null_h[] = "Error - null H in input of ZGPADM.\n";

TEST_F(ZgpadmDeath, WorkspaceExactWorksOneShortStops) {
    Call exact(6, 3, 1.0, std::vector<cd>(9, cd(0.5, -0.25)));
    exact.run();
    EXPECT_EQ(exact.info, 0);
    EXPECT_TRUE(exact.guard_intact());

    Call short_by_one(6, 3, 1.0, std::vector<cd>(9, cd(0.5, -0.25)), 3, need(3, 6) - 1);
    EXPECT_EXIT(short_by_one.run(), testing::ExitedWithCode(1), testing::Eq(bad_sizes));
}

// Orders whose 4*m*m + degree + 1 leaves the 64-bit range (from about
// 1.52e9, and INT_MIN, whose square is 2^62) must not wrap into a need that
// a 100-element workspace meets: the size stop comes before h is read.
TEST_F(ZgpadmDeath, HugeOrderStopsWithoutWrapping) {
    for (const int m : {46341, 1520000000, std::numeric_limits<int>::max(),
                        std::numeric_limits<int>::min()}) {
        int degree = 6, ldh = m, lwork = 100, expstart = 0, nsquare = 0, info = 0;
        double t = 1.0;
        std::vector<cd> h(1, cd(1.0, 0.0)), work(lwork);
        std::vector<int> ipiv(1);
        EXPECT_EXIT(zgpadm_(&degree, &m, &t, h.data(), &ldh, work.data(), &lwork, ipiv.data(),
                            &expstart, &nsquare, &info),
                    testing::ExitedWithCode(1), testing::Eq(bad_sizes))
            << "m = " << m;
    }
}

TEST_F(ZgpadmDeath, LeadingDimensionTooSmallStops) {
    Call call(6, 3, 1.0, std::vector<cd>(9, cd(1.0, 0.0)), 2, 1000);
    EXPECT_EXIT(call.run(), testing::ExitedWithCode(1), testing::Eq(bad_sizes));
}

TEST_F(ZgpadmDeath, DegreeBelowTwoStops) {
    for (int degree : {1, 0, -3}) {
        Call call(degree, 1, 0.5, {cd(1.0, 0.0)}, 1, 100);
        EXPECT_EXIT(call.run(), testing::ExitedWithCode(1), testing::Eq(bad_sizes)) << degree;
    }
}

TEST_F(ZgpadmDeath, NullMatrixStops) {
    Call zero_t(6, 2, 0.0, rotation_generator(2));
    EXPECT_EXIT(zero_t.run(), testing::ExitedWithCode(1), testing::Eq(null_h));
    Call zero_h(6, 2, 1.0, std::vector<cd>(4, cd(0.0, -0.0)));
    EXPECT_EXIT(zero_h.run(), testing::ExitedWithCode(1), testing::Eq(null_h));
    Call empty(6, 0, 1.0, {cd(1.0, 0.0)}, 1);
    EXPECT_EXIT(empty.run(), testing::ExitedWithCode(1), testing::Eq(null_h));
}

}  // namespace
