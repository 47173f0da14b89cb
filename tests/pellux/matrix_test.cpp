// General matrices, vectors and structured square matrices, against dense Eigen references
// computed in the test.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "failure_check.hpp"
#include "pellux/pellux.h"

namespace {

using plano_test::fails_with;

using RMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Eigen::VectorXd;

// Each element is read through plx_squmat_get, so the result shows what the structured record
// answers for every cell, such as 0 outside a triangle.
RMat dense(const Plx_SquMatrix &A)
{
    RMat d(A.size, A.size);
    for (uint32_t r = 0; r < A.size; ++r)
        for (uint32_t c = 0; c < A.size; ++c) d(r, c) = plx_squmat_get(&A, r, c);
    return d;
}

// The largest absolute element difference, which the tests compare against a tolerance.
double maxdiff(const RMat &a, const RMat &b) { return (a - b).cwiseAbs().maxCoeff(); }

// Heap records released at scope end (the library's own free functions), optionally filled.
struct Mat {
    Plx_Matrix *p;
    Mat(uint32_t r, uint32_t c) : p(plx_mat_new(r, c)) {}
    // The Map is row-major, so Eigen's values land in data in row order, rows times cols of them.
    explicit Mat(const RMat &v) : Mat(uint32_t(v.rows()), uint32_t(v.cols())) { e() = v; }
    ~Mat() { plx_mat_free(p); }
    // The Map views the record's own storage, so assigning through it writes into the library
    // matrix with no copy.
    Eigen::Map<RMat> e() { return Eigen::Map<RMat>(p->data, p->rows, p->cols); }
};
struct Vec {
    Plx_Vector *p;
    explicit Vec(uint32_t n) : p(plx_vec_new(n)) {}
    explicit Vec(const VectorXd &v) : Vec(uint32_t(v.size())) { e() = v; }
    ~Vec() { plx_vec_free(p); }
    Eigen::Map<VectorXd> e() { return Eigen::Map<VectorXd>(p->data, p->rows); }
};
struct Squ {
    Plx_SquMatrix *p;
    // Entries not set later are zero rather than undefined.
    Squ(Plx_SquMatrixType t, uint32_t n) : p(plx_squmat_new(t, n)) { plx_squmat_fill_zero(p); }
    // The values pass through a temporary general matrix. plx_squmat_from_mat keeps only what the
    // structure type holds, so a triangular record drops the other half.
    Squ(Plx_SquMatrixType t, const RMat &v) : p(plx_squmat_new(t, uint32_t(v.rows())))
    {
        Mat m(v);
        EXPECT_TRUE(plx_squmat_from_mat(m.p, p));
    }
    ~Squ() { plx_squmat_free(p); }
};

class MatrixTest : public ::testing::Test {
protected:
    std::mt19937 rng{99};
    RMat random(int r, int c)
    {
        std::uniform_real_distribution<double> u(-1, 1);
        // NullaryExpr calls the lambda once per element, so every entry is a fresh draw from [-1,
        // 1), repeatable through the seed 99.
        return RMat::NullaryExpr(r, c, [&] { return u(rng); });
    }
    RMat spd(int n)
    {
        RMat b = random(n, n);
        return b * b.transpose() + n * RMat::Identity(n, n);
    }
};

TEST_F(MatrixTest, RecordsResizeWithinCapacityAndRespectCallerData)
{
    Plx_Matrix A;
    ASSERT_EQ(plx_mat_form(&A, 3, 4), &A);
    // A record formed in caller memory is not owned, but the block it allocated is.
    EXPECT_EQ(A.owned, 0u);
    EXPECT_EQ(A.data_owned, 1u);
    double *block = A.data;
    for (int i = 0; i < 12; ++i) A.data[i] = i;
    // 2 x 5 = 10 values fit in the 12 held, so the block stays and the values keep their flat
    // order: data[9] is still 9.
    ASSERT_TRUE(plx_mat_resize(&A, 2, 5));  // 10 <= 12: same block, values in place
    EXPECT_EQ(A.data, block);
    EXPECT_EQ(A.data[9], 9.0);
    ASSERT_TRUE(plx_mat_resize(&A, 5, 5));  // grows, keeping what was there
    EXPECT_GE(A.capacity, 25u);
    EXPECT_EQ(A.data[11], 11.0);
    plx_mat_free(&A);
    EXPECT_EQ(A.data, nullptr);

    double mine[6] = {1, 2, 3, 4, 5, 6};
    Plx_Vector x;
    // The vector wraps the caller's six doubles. Shrinking keeps the pointer, and growing past six
    // cannot reallocate caller data, so it fails and leaves rows at 4.
    ASSERT_EQ(plx_vec_form_data(&x, 6, mine), &x);
    ASSERT_TRUE(plx_vec_resize(&x, 4));
    EXPECT_EQ(x.data, mine);
    EXPECT_TRUE(fails_with(plx_vec_resize(&x, 7), PLX_ERROR_INCOMPATIBLE));
    EXPECT_EQ(x.rows, 4u);
    EXPECT_EQ(x.data, mine);
    plx_vec_free(&x);  // never frees caller data
    EXPECT_EQ(mine[5], 6.0);

    Plx_SquMatrix S;
    ASSERT_NE(plx_squmat_form(&S, PLX_SQUMAT_SYMMETRIC, 4), nullptr);
    double *sblock = S.data;
    // The test expects the 9 x 9 diagonal to fit in the block held for the 4 x 4 symmetric matrix,
    // so the pointer is kept.
    ASSERT_TRUE(plx_squmat_resize(&S, PLX_SQUMAT_DIAGONAL, 9));
    EXPECT_EQ(S.data, sblock);
    EXPECT_TRUE(fails_with(plx_squmat_form(nullptr, PLX_SQUMAT_NONE, 2), PLX_ERROR_ILLEGAL_TYPE));
    plx_squmat_free(&S);
}

TEST_F(MatrixTest, FillAndReadValueLists)
{
    Mat A(2, 3);
    // The values are taken in row-major order, so element (1, 0) is the fourth value, 4.
    ASSERT_TRUE(plx_mat_fill_va(A.p, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0));
    EXPECT_EQ(A.e()(1, 0), 4.0);
    double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    ASSERT_TRUE(plx_mat_read_va(A.p, &a, &b, &c, &d, &e, &f));
    EXPECT_EQ(f, 6.0);
    EXPECT_EQ(b, 2.0);
    a = -1;
    // The cast matters because a bare nullptr passed through varargs has type nullptr_t, not
    // double *. a stays -1, so destinations are checked before any is written.
    EXPECT_TRUE(fails_with(plx_mat_read_va(A.p, &a, &b, &c, &d, &e, static_cast<double *>(nullptr)), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_EQ(a, -1.0);  // nothing written when one destination is null

    Vec x(3);
    double out[3];
    ASSERT_TRUE(plx_vec_fill_va(x.p, 0.5, -1.0, 2.0) && plx_vec_read(x.p, out));
    EXPECT_EQ(out[1], -1.0);

    // A symmetric matrix reads its lower triangle and mirrors it; a triangle ignores the rest.
    Squ S(PLX_SQUMAT_SYMMETRIC, 2), L(PLX_SQUMAT_UPPER_TRIANGULAR, 2), D(PLX_SQUMAT_DIAGONAL, 3);
    // The values are read row-major: 1 and 99 form row 0, 2 and 3 form row 1. The 99 in the upper
    // cell is ignored and (1, 0) = 2 is mirrored, so get(0, 1) gives 2.
    ASSERT_TRUE(plx_squmat_fill_va(S.p, 1.0, 99.0, 2.0, 3.0));
    EXPECT_EQ(plx_squmat_get(S.p, 0, 1), 2.0);
    const double vals[4] = {1, 2, 3, 4};
    // For the upper triangle, (1, 0) = 3 is dropped and reads back as 0.
    ASSERT_TRUE(plx_squmat_fill(L.p, vals));
    EXPECT_EQ(plx_squmat_get(L.p, 1, 0), 0.0);
    EXPECT_EQ(plx_squmat_get(L.p, 0, 1), 2.0);
    double dv[3];
    ASSERT_TRUE(plx_squmat_fill_va(D.p, 7.0, 8.0, 9.0) && plx_squmat_read(D.p, dv));
    EXPECT_EQ(dv[2], 9.0);
    // Row 3 is out of range for a 3 x 3 matrix, and get answers NaN rather than a value.
    EXPECT_TRUE(std::isnan(plx_squmat_get(D.p, 3, 0)));
}

TEST_F(MatrixTest, ProductsMatchEigenIncludingAliasedOutputs)
{
    RMat a = random(4, 3), b = random(3, 5), c = random(4, 5), sq = random(3, 3);
    Mat A(a), B(b), C(4, 5), Ct(3, 5), D(4, 4), S(sq), AC(c);
    ASSERT_TRUE(plx_mat_mult(A.p, B.p, C.p));
    EXPECT_LT(maxdiff(C.e(), a * b), 1e-14);
    // tmult computes A^T times its second operand; multt at the next call computes A times the
    // transpose of its second operand.
    ASSERT_TRUE(plx_mat_tmult(A.p, AC.p, Ct.p));
    EXPECT_LT(maxdiff(Ct.e(), a.transpose() * c), 1e-14);
    ASSERT_TRUE(plx_mat_multt(A.p, A.p, D.p));
    EXPECT_LT(maxdiff(D.e(), a * a.transpose()), 1e-14);
    // C = 2 A B - 3 C, then S = S S in place.
    ASSERT_TRUE(plx_mat_gemm(2.0, A.p, 0, B.p, 0, -3.0, AC.p));
    EXPECT_LT(maxdiff(AC.e(), 2 * a * b - 3 * c), 1e-13);
    Mat E(5, 4);  // both operands transposed, old output values ignored with beta 0
    // The NaN fill shows that beta 0 skips the old values, since 0 * NaN would be NaN.
    E.e().setConstant(NAN);
    ASSERT_TRUE(plx_mat_gemm(0.5, B.p, 1, A.p, 1, 0.0, E.p));
    EXPECT_LT(maxdiff(E.e(), 0.5 * b.transpose() * a.transpose()), 1e-14);
    // All three operands are the same record, so the product must not read entries it has already
    // overwritten.
    ASSERT_TRUE(plx_mat_mult(S.p, S.p, S.p));
    EXPECT_LT(maxdiff(S.e(), sq * sq), 1e-14);

    VectorXd xv = VectorXd::LinSpaced(3, -1, 1);
    Vec x(xv), y(VectorXd(VectorXd::Ones(4))), z(3);
    ASSERT_TRUE(plx_mat_multv(A.p, x.p, y.p));
    EXPECT_LT(maxdiff(y.e(), a * xv), 1e-15);
    ASSERT_TRUE(plx_mat_tmultv(A.p, y.p, z.p));
    EXPECT_LT(maxdiff(z.e(), a.transpose() * (a * xv)), 1e-14);
    // y already holds A x, so y - A x is zero up to rounding.
    ASSERT_TRUE(plx_mat_gemv(-1.0, A.p, 0, x.p, 1.0, y.p));  // y -= A x
    EXPECT_LT(y.e().cwiseAbs().maxCoeff(), 1e-15);
    ASSERT_TRUE(plx_mat_multv(S.p, x.p, x.p));  // x = S x in place
    EXPECT_LT(maxdiff(x.e(), sq * sq * xv), 1e-14);

    // Sizes that do not fit: code 7 from the product the call rests on, output untouched.
    RMat keep = C.e();
    // B is 3 x 5 and A is 4 x 3, so the inner sizes 5 and 4 differ.
    EXPECT_FALSE(plx_mat_mult(B.p, A.p, C.p));
    Plx_ErrorRecord rec[2];
    // Record 0 is where the failure began, inside plx_mat_gemm; record 1 is plx_mat_mult, which
    // called it.
    ASSERT_TRUE(plx_err_get_error(0, &rec[0]) && plx_err_get_error(1, &rec[1]));
    EXPECT_EQ(rec[0].code, PLX_ERROR_INCOMPATIBLE);
    EXPECT_STREQ(rec[0].function, "plx_mat_gemm");
    EXPECT_STREQ(rec[1].function, "plx_mat_mult");
    EXPECT_EQ(C.e(), keep);
    EXPECT_TRUE(fails_with(plx_mat_multv(A.p, y.p, z.p), PLX_ERROR_INCOMPATIBLE));
    EXPECT_TRUE(fails_with(plx_mat_add(A.p, B.p, A.p), PLX_ERROR_INCOMPATIBLE));
    EXPECT_TRUE(fails_with(plx_mat_copy(A.p, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
}

TEST_F(MatrixTest, ElementwiseTransposeBlocksAndVectors)
{
    RMat a = random(3, 4), b = random(3, 4), s = random(3, 3);
    Mat A(a), B(b), C(3, 4), At(4, 3), Blk(2, 2), S(s);
    ASSERT_TRUE(plx_mat_sub(A.p, B.p, C.p));
    // Exact equality is expected, since each element is a single subtraction, as in the reference.
    EXPECT_EQ(C.e(), a - b);
    ASSERT_TRUE(plx_mat_add(C.p, B.p, C.p));
    // (a - b) + b can differ from a by rounding, so a tolerance is used.
    EXPECT_LT(maxdiff(C.e(), a), 1e-15);
    ASSERT_TRUE(plx_mat_scale(A.p, -2.0, C.p));
    EXPECT_EQ(C.e(), -2.0 * a);
    ASSERT_TRUE(plx_mat_transpose(A.p, At.p));
    EXPECT_EQ(At.e(), a.transpose());
    ASSERT_TRUE(plx_mat_transpose(S.p, S.p));  // square, onto itself
    EXPECT_EQ(S.e(), s.transpose());
    // The 2 x 2 block at (1, 2) covers rows 1 to 2 and columns 2 to 3 of the 3 x 4 matrix; at row
    // 2 it would need row 3, which the later extract is refused for.
    ASSERT_TRUE(plx_mat_extract(A.p, 1, 2, Blk.p));
    EXPECT_EQ(Blk.e(), a.block(1, 2, 2, 2));
    ASSERT_TRUE(plx_mat_insert(B.p, 0, 0, Blk.p));
    EXPECT_EQ(B.e().block(0, 0, 2, 2), a.block(1, 2, 2, 2));
    EXPECT_EQ(B.e()(2, 3), b(2, 3));
    EXPECT_TRUE(fails_with(plx_mat_extract(A.p, 2, 0, Blk.p), PLX_ERROR_INCOMPATIBLE));
    EXPECT_TRUE(fails_with(plx_mat_insert(A.p, 0, 3, Blk.p), PLX_ERROR_INCOMPATIBLE));
    // A 3 x 4 transposes to 4 x 3, which does not match the 3 x 4 C.
    EXPECT_TRUE(fails_with(plx_mat_transpose(A.p, C.p), PLX_ERROR_INCOMPATIBLE));

    VectorXd va(4), vb(4);
    // Squaring these values gives about 1e400, past the double range. The squares in units of
    // 1e200 sum to 1 + 4 + 4 + 16 = 25, so the norm is 5e200.
    va << 1e200, 2e200, -2e200, 4e200;
    vb << 1, -1, 0.5, 2;
    Vec x(va), y(vb), z(4), part(2);
    double n = 0, d = 0;
    ASSERT_TRUE(plx_vec_norm(x.p, &n) && plx_vec_dot(x.p, y.p, &d));
    EXPECT_NEAR(n, 5e200, 1e186);  // no overflow in the squares
    // The sum is 1e200 - 2e200 - 1e200 + 8e200 = 6e200.
    EXPECT_DOUBLE_EQ(d, 1e200 - 2e200 - 1e200 + 8e200);
    ASSERT_TRUE(plx_vec_sub(y.p, y.p, z.p));
    EXPECT_EQ(z.e(), VectorXd::Zero(4));
    ASSERT_TRUE(plx_vec_extract(y.p, 2, part.p) && plx_vec_insert(z.p, 0, part.p));
    EXPECT_EQ(z.e().head(2), VectorXd(vb.tail(2)));
    // Two values placed from index 3 would need index 4 of a length-4 vector.
    EXPECT_TRUE(fails_with(plx_vec_insert(z.p, 3, part.p), PLX_ERROR_INCOMPATIBLE));
    EXPECT_TRUE(fails_with(plx_vec_dot(x.p, part.p, &d), PLX_ERROR_INCOMPATIBLE));
}

TEST_F(MatrixTest, StructureTypesHoldWhatTheyCanAndRefuseTheRest)
{
    RMat s = spd(3), l = random(3, 3).triangularView<Eigen::Lower>();
    Squ S(PLX_SQUMAT_SYMMETRIC, s), L(PLX_SQUMAT_LOWER_TRIANGULAR, l), D(PLX_SQUMAT_DIAGONAL, 3),
        I(PLX_SQUMAT_SCALED_IDENTITY, 3), G(PLX_SQUMAT_GENERIC, 3), U(PLX_SQUMAT_UPPER_TRIANGULAR, 3),
        small(PLX_SQUMAT_SYMMETRIC, 2);
    ASSERT_TRUE(plx_squmat_fill_va(D.p, 1.0, 2.0, 3.0) && plx_squmat_fill_scaled_identity(I.p, 0.5));
    EXPECT_EQ(dense(*I.p), 0.5 * RMat::Identity(3, 3));

    // Symmetric plus diagonal is still symmetric, so the symmetric output is accepted.
    ASSERT_TRUE(plx_squmat_add(S.p, D.p, S.p));  // symmetric + diagonal stays symmetric
    EXPECT_EQ(dense(*S.p), s + RMat(dense(*D.p)));
    ASSERT_TRUE(plx_squmat_sub(L.p, I.p, L.p));
    EXPECT_EQ(dense(*L.p), l - 0.5 * RMat::Identity(3, 3));
    ASSERT_TRUE(plx_squmat_add(S.p, L.p, G.p));  // mixed structures need a generic result
    EXPECT_EQ(dense(*G.p), dense(*S.p) + dense(*L.p));
    RMat keep = dense(*S.p);
    // A symmetric record cannot hold symmetric plus lower triangular, so the call is refused and S
    // keeps its values.
    EXPECT_TRUE(fails_with(plx_squmat_add(S.p, L.p, S.p), PLX_ERROR_UNSUPPORTED));
    EXPECT_EQ(dense(*S.p), keep);
    EXPECT_TRUE(fails_with(plx_squmat_add(S.p, small.p, S.p), PLX_ERROR_INCOMPATIBLE));
    // A diagonal record cannot take a symmetric matrix but can take a scaled identity.
    EXPECT_TRUE(fails_with(plx_squmat_copy(S.p, D.p), PLX_ERROR_UNSUPPORTED));
    ASSERT_TRUE(plx_squmat_copy(I.p, D.p));
    EXPECT_EQ(dense(*D.p), dense(*I.p));
    ASSERT_TRUE(plx_squmat_transpose(L.p, U.p));
    EXPECT_EQ(dense(*U.p), dense(*L.p).transpose());
    // The transpose of a lower triangle is upper triangular, which L's own type cannot hold.
    EXPECT_TRUE(fails_with(plx_squmat_transpose(L.p, L.p), PLX_ERROR_UNSUPPORTED));

    // Cells outside the stored structure are refused with UNSUPPORTED, while an index past the
    // size is ILLEGAL_ARGUMENT.
    EXPECT_TRUE(fails_with(plx_squmat_set(D.p, 0, 1, 1.0), PLX_ERROR_UNSUPPORTED));
    EXPECT_TRUE(fails_with(plx_squmat_set(L.p, 0, 2, 1.0), PLX_ERROR_UNSUPPORTED));
    EXPECT_TRUE(fails_with(plx_squmat_set(S.p, 3, 0, 1.0), PLX_ERROR_ILLEGAL_ARGUMENT));
    // Setting (0, 2) of the symmetric matrix also sets (2, 0). On the scaled identity, setting one
    // diagonal cell changes the single scale, so (2, 2) reads 3 too.
    ASSERT_TRUE(plx_squmat_set(S.p, 0, 2, 42.0) && plx_squmat_set(I.p, 1, 1, 3.0));
    EXPECT_EQ(plx_squmat_get(S.p, 2, 0), 42.0);
    EXPECT_EQ(plx_squmat_get(I.p, 2, 2), 3.0);
}

TEST_F(MatrixTest, SquareProductsForEveryStructure)
{
    RMat g = random(4, 4), b = random(4, 3);
    VectorXd xv = VectorXd::LinSpaced(4, -2, 1);
    for (Plx_SquMatrixType t : {PLX_SQUMAT_SYMMETRIC, PLX_SQUMAT_DIAGONAL, PLX_SQUMAT_SCALED_IDENTITY,
                                PLX_SQUMAT_LOWER_TRIANGULAR, PLX_SQUMAT_UPPER_TRIANGULAR, PLX_SQUMAT_GENERIC}) {
        SCOPED_TRACE(t);
        // g is cut down to what type t holds, and the dense read-back a, not g, is the reference.
        Squ A(t, g);
        RMat a = dense(*A.p);
        Vec x(xv), x2(xv), y(4);
        Mat B(b), C(4, 3), M(4, 4);
        double q = 0;
        ASSERT_TRUE(plx_squmat_multv(A.p, x.p, y.p));
        EXPECT_LT(maxdiff(y.e(), a * xv), 1e-14);
        ASSERT_TRUE(plx_squmat_tmultv(A.p, x.p, x.p));
        EXPECT_LT(maxdiff(x.e(), a.transpose() * xv), 1e-14);
        ASSERT_TRUE(plx_squmat_multm(A.p, B.p, C.p));
        EXPECT_LT(maxdiff(C.e(), a * b), 1e-14);
        ASSERT_TRUE(plx_squmat_tmultm(A.p, B.p, B.p));
        EXPECT_LT(maxdiff(B.e(), a.transpose() * b), 1e-14);
        // x was overwritten in place earlier, so the quadratic form x^T A x uses the untouched
        // copy x2.
        ASSERT_TRUE(plx_squmat_quadform(A.p, x2.p, &q));
        EXPECT_NEAR(q, xv.dot(a * xv), 1e-13);
        ASSERT_TRUE(plx_squmat_to_mat(A.p, M.p));
        EXPECT_EQ(M.e(), a);
    }
}

TEST_F(MatrixTest, SymmetricUpdatesStayExactlySymmetric)
{
    RMat j = random(5, 4), n = spd(5), bm = random(2, 4), g0 = random(4, 4);
    VectorXd xv = VectorXd::LinSpaced(4, 0.3, -1.7);
    Squ A(PLX_SQUMAT_SYMMETRIC, 4), N(PLX_SQUMAT_SYMMETRIC, n), W(PLX_SQUMAT_DIAGONAL, 5), G0(PLX_SQUMAT_GENERIC, g0);
    Mat J(j), B(bm), Bad(2, 3);
    Vec x(xv);
    ASSERT_TRUE(plx_squmat_fill_va(W.p, 1.0, 2.0, 3.0, 4.0, 5.0));
    // In order, the calls add J^T N J, then -0.5 J^T W J, then 2 B^T B, then -x x^T, matching
    // expect below.
    ASSERT_TRUE(plx_squmat_add_sandwich(A.p, 1.0, J.p, N.p) && plx_squmat_add_sandwich(A.p, -0.5, J.p, W.p) &&
                plx_squmat_add_rank(A.p, 2.0, B.p) && plx_squmat_add_outer(A.p, -1.0, x.p));
    RMat expect = j.transpose() * n * j - 0.5 * j.transpose() * RMat(dense(*W.p)) * j +
                  2.0 * bm.transpose() * bm - xv * xv.transpose();
    RMat got = dense(*A.p);
    EXPECT_LT(maxdiff(got, expect), 1e-12);
    EXPECT_EQ(got, got.transpose());  // bit-for-bit

    // A generic matrix takes the same symmetric update on top of its own values.
    ASSERT_TRUE(plx_squmat_add_sandwich(G0.p, 1.0, J.p, N.p) && plx_squmat_add_outer(G0.p, 3.0, x.p));
    EXPECT_LT(maxdiff(dense(*G0.p), g0 + j.transpose() * n * j + 3.0 * xv * xv.transpose()), 1e-12);

    Squ D(PLX_SQUMAT_DIAGONAL, 4), G(PLX_SQUMAT_GENERIC, 4);
    // A diagonal record cannot hold an outer product, the middle matrix of a sandwich must not be
    // generic, and B's 3 columns do not match size 4.
    EXPECT_TRUE(fails_with(plx_squmat_add_outer(D.p, 1.0, x.p), PLX_ERROR_UNSUPPORTED));
    EXPECT_TRUE(fails_with(plx_squmat_add_sandwich(A.p, 1.0, J.p, G.p), PLX_ERROR_UNSUPPORTED));  // N must be symmetric-like
    EXPECT_TRUE(fails_with(plx_squmat_add_rank(A.p, 1.0, Bad.p), PLX_ERROR_INCOMPATIBLE));
}

TEST_F(MatrixTest, CholeskySolvesAndInverses)
{
    const int n = 6;
    RMat a = spd(n), b = random(n, 2);
    Squ A(PLX_SQUMAT_SYMMETRIC, a), L(PLX_SQUMAT_SYMMETRIC, n);
    // L is declared symmetric, but the call sets its type to lower triangular.
    ASSERT_TRUE(plx_squmat_cholesky(A.p, L.p));
    EXPECT_EQ(L.p->type, PLX_SQUMAT_LOWER_TRIANGULAR);
    RMat l = dense(*L.p);
    EXPECT_LT(maxdiff(l * l.transpose(), a), 1e-13);
    EXPECT_EQ(RMat(l.triangularView<Eigen::StrictlyUpper>()), RMat::Zero(n, n));

    // Forward and backward solves: L^-T L^-1 b = A^-1 b.
    Mat B(b), X(n, 2);
    // Flag 0 solves L X = B; flag 1 then solves L^T X = X, so together they give A X = B.
    ASSERT_TRUE(plx_squmat_trisolve_m(L.p, 0, B.p, X.p));
    EXPECT_LT(maxdiff(l * X.e(), b), 1e-13);
    ASSERT_TRUE(plx_squmat_trisolve_m(L.p, 1, X.p, X.p));
    EXPECT_LT(maxdiff(a * X.e(), b), 1e-12);
    Vec v(VectorXd(b.col(0)));
    ASSERT_TRUE(plx_squmat_trisolve_v(L.p, 0, v.p, v.p) && plx_squmat_trisolve_v(L.p, 1, v.p, v.p));
    EXPECT_LT(maxdiff(v.e(), X.e().col(0)), 1e-13);
    Squ U(PLX_SQUMAT_UPPER_TRIANGULAR, RMat(l.transpose()));
    // With flag 1, U^T v_new = v is solved, and U^T = L, so L v_new equals the old v.
    ASSERT_TRUE(plx_squmat_trisolve_v(U.p, 1, v.p, v.p));  // U^T = L
    EXPECT_LT(maxdiff(l * v.e(), X.e().col(0)), 1e-13);

    Squ Ainv(PLX_SQUMAT_GENERIC, n), Cinv(PLX_SQUMAT_SYMMETRIC, n);
    // The input is the factor, not A, and the output is A^-1.
    ASSERT_TRUE(plx_squmat_cholesky_invert(L.p, Cinv.p));
    EXPECT_LT(maxdiff(a * dense(*Cinv.p), RMat::Identity(n, n)), 1e-12);
    ASSERT_TRUE(plx_squmat_invert(A.p, Ainv.p));
    // Inverting a symmetric matrix gives the output the symmetric type even though Ainv was
    // declared generic.
    EXPECT_EQ(Ainv.p->type, PLX_SQUMAT_SYMMETRIC);
    EXPECT_LT(maxdiff(dense(*Ainv.p), dense(*Cinv.p)), 1e-13);
    RMat g = random(n, n) + 3 * RMat::Identity(n, n);
    Squ G(PLX_SQUMAT_GENERIC, g), Tl(PLX_SQUMAT_LOWER_TRIANGULAR, l), D(PLX_SQUMAT_DIAGONAL, 2);
    ASSERT_TRUE(plx_squmat_invert(G.p, G.p));
    EXPECT_LT(maxdiff(g * dense(*G.p), RMat::Identity(n, n)), 1e-12);
    ASSERT_TRUE(plx_squmat_invert(Tl.p, Tl.p));
    EXPECT_EQ(Tl.p->type, PLX_SQUMAT_LOWER_TRIANGULAR);
    EXPECT_LT(maxdiff(l * dense(*Tl.p), RMat::Identity(n, n)), 1e-12);

    // In place, and the structured types factorise to themselves.
    ASSERT_TRUE(plx_squmat_cholesky(A.p, A.p));
    // Factorising in place gives bit for bit the same factor as into a separate record.
    EXPECT_EQ(dense(*A.p), l);
    // The factor of diag(4, 9) is diag(2, 3), and it keeps the diagonal type.
    ASSERT_TRUE(plx_squmat_fill_va(D.p, 4.0, 9.0) && plx_squmat_cholesky(D.p, D.p));
    EXPECT_EQ(D.p->type, PLX_SQUMAT_DIAGONAL);
    EXPECT_EQ(plx_squmat_get(D.p, 1, 1), 3.0);
}

TEST_F(MatrixTest, FactorisationFailuresCarryTheirCodesAndChangeNothing)
{
    // The indefinite matrix has a -2 on its diagonal, the singular one has row 2 = row 0 + row 1,
    // and the zero_diag triangle has a zero pivot.
    RMat indefinite = RMat::Identity(3, 3), singular = random(3, 3), zero_diag = RMat::Identity(3, 3);
    indefinite(1, 1) = -2;
    singular.row(2) = singular.row(0) + singular.row(1);
    zero_diag(1, 1) = 0;
    Squ A(PLX_SQUMAT_SYMMETRIC, indefinite), Out(PLX_SQUMAT_SYMMETRIC, 3), G(PLX_SQUMAT_GENERIC, singular),
        Gi(PLX_SQUMAT_GENERIC, 3), T(PLX_SQUMAT_LOWER_TRIANGULAR, zero_diag);
    // The failed factorisation leaves both the type and the values of A as they were.
    EXPECT_TRUE(fails_with(plx_squmat_cholesky(A.p, A.p), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_EQ(A.p->type, PLX_SQUMAT_SYMMETRIC);
    EXPECT_EQ(dense(*A.p), indefinite);
    EXPECT_TRUE(fails_with(plx_squmat_invert(A.p, Out.p), PLX_ERROR_ILLEGAL_ARGUMENT));
    // A singular generic matrix fails with DIVISION_BY_ZERO, while an indefinite symmetric one
    // fails with ILLEGAL_ARGUMENT.
    EXPECT_TRUE(fails_with(plx_squmat_invert(G.p, Gi.p), PLX_ERROR_DIVISION_BY_ZERO));
    const VectorXd ones = VectorXd::Ones(3);
    Vec v(ones);
    // The zero pivot stops the solve, and v keeps its ones.
    EXPECT_TRUE(fails_with(plx_squmat_trisolve_v(T.p, 0, v.p, v.p), PLX_ERROR_DIVISION_BY_ZERO));
    EXPECT_EQ(v.e(), ones);
    EXPECT_TRUE(fails_with(plx_squmat_trisolve_v(G.p, 0, v.p, v.p), PLX_ERROR_UNSUPPORTED));  // not triangular
    EXPECT_TRUE(fails_with(plx_squmat_cholesky(G.p, Gi.p), PLX_ERROR_UNSUPPORTED));
    Plx_SquMatrix broken = *G.p;
    const int32_t unknown = 77;  // what a C caller may leave in the field
    // memcpy puts 77 into the enum field without a cast, so the type check sees a value outside
    // the enum.
    std::memcpy(&broken.type, &unknown, sizeof unknown);
    EXPECT_TRUE(fails_with(plx_squmat_cholesky(&broken, Gi.p), PLX_ERROR_ILLEGAL_TYPE));
}

TEST_F(MatrixTest, EigenDecompositionSortedPairs)
{
    const int n = 5;
    RMat a = spd(n) - 4 * RMat::Identity(n, n);
    Squ A(PLX_SQUMAT_SYMMETRIC, a), D(PLX_SQUMAT_DIAGONAL, 3), L(PLX_SQUMAT_LOWER_TRIANGULAR, 3);
    Vec vals(n), dv(3);
    Mat vecs(n, n), dvec(3, 3);
    ASSERT_TRUE(plx_squmat_eigen(A.p, vals.p, vecs.p));
    Eigen::SelfAdjointEigenSolver<RMat> ref(a);
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            EXPECT_LE(vals.e()(i - 1), vals.e()(i));
        }
        // Eigen's SelfAdjointEigenSolver lists eigenvalues in ascending order, so this compares
        // position for position.
        EXPECT_NEAR(vals.e()(i), ref.eigenvalues()(i), 1e-12);
        VectorXd v = vecs.e().col(i);
        // The residual test accepts either sign of each eigenvector.
        EXPECT_NEAR(v.norm(), 1.0, 1e-13);
        EXPECT_LT((a * v - vals.e()(i) * v).norm(), 1e-12);
    }
    ASSERT_TRUE(plx_squmat_fill_va(D.p, 3.0, -1.0, 2.0) && plx_squmat_eigen(D.p, dv.p, dvec.p));
    // diag(3, -1, 2) sorts to -1, 2, 3. The -1 sits at index 1, so the first eigenvector is the
    // unit vector at index 1.
    EXPECT_EQ(dv.e(), Eigen::Vector3d(-1, 2, 3));
    EXPECT_EQ(dvec.e().col(0), Eigen::Vector3d(0, 1, 0));
    EXPECT_TRUE(fails_with(plx_squmat_eigen(L.p, dv.p, dvec.p), PLX_ERROR_UNSUPPORTED));
    // The 3-length outputs do not match the 5 x 5 matrix.
    EXPECT_TRUE(fails_with(plx_squmat_eigen(A.p, dv.p, dvec.p), PLX_ERROR_INCOMPATIBLE));
}

}  // namespace
