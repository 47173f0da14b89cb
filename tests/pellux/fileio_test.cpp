// File helpers: exact little-endian bytes, bit-exact round trips, short files and failed
// writes, and the binary and text blocks of vectors and matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "failure_check.hpp"
#include "pellux/pellux.h"

namespace {

using plano_test::fails_with;

std::vector<unsigned char> bytes_of(FILE *f)
{
    std::fflush(f);
    long end = std::ftell(f);
    std::rewind(f);
    std::vector<unsigned char> out(static_cast<size_t>(end));
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::rewind(f);
    return out;
}

// A file holding the given bytes, positioned at its start.
FILE *file_with(const std::vector<unsigned char> &bytes)
{
    FILE *f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

// A stream closed at scope end or when another takes its place.
struct File {
    FILE *f;
    explicit File(FILE *p = file_with({})) : f(p) { EXPECT_NE(f, nullptr); }
    File(const File &) = delete;
    ~File() { *this = nullptr; }
    File &operator=(FILE *p)
    {
        if (f != nullptr) std::fclose(f);
        f = p;
        return *this;
    }
    operator FILE *() const { return f; }
};

// A square matrix of type `type` with distinct values in every stored place.
Plx_SquMatrix square_of(Plx_SquMatrixType type, uint32_t n)
{
    Plx_SquMatrix A;
    EXPECT_NE(plx_squmat_form(&A, type, n), nullptr);
    EXPECT_TRUE(plx_squmat_fill_zero(&A));
    for (uint32_t r = 0; r < n; ++r)
        for (uint32_t c = 0; c < n; ++c) {
            bool stored = type == PLX_SQUMAT_GENERIC || (type == PLX_SQUMAT_SYMMETRIC && c <= r) ||
                          (type == PLX_SQUMAT_LOWER_TRIANGULAR && c <= r) ||
                          (type == PLX_SQUMAT_UPPER_TRIANGULAR && c >= r) || (type == PLX_SQUMAT_DIAGONAL && c == r);
            if (stored) {
                EXPECT_TRUE(plx_squmat_set(&A, r, c, 1.0 / (1 + r + 2 * c) - 0.25 * r));
            }
        }
    if (type == PLX_SQUMAT_SCALED_IDENTITY) {
        EXPECT_TRUE(plx_squmat_set(&A, 0, 0, -1.0 / 3));
    }
    return A;
}

const Plx_SquMatrixType kSquareTypes[] = {PLX_SQUMAT_SYMMETRIC,        PLX_SQUMAT_DIAGONAL,
                                          PLX_SQUMAT_SCALED_IDENTITY,  PLX_SQUMAT_LOWER_TRIANGULAR,
                                          PLX_SQUMAT_UPPER_TRIANGULAR, PLX_SQUMAT_GENERIC};

// Reads one square matrix of every type (size n) back with `read` and compares it with the
// one written, entry by entry within tol.
template <class Read>
void expect_every_square_type_back(uint32_t n, double tol, Read read)
{
    for (Plx_SquMatrixType t : kSquareTypes) {
        Plx_SquMatrix A = square_of(t, n), R;
        ASSERT_EQ(read(&R), &R) << t;
        ASSERT_EQ(std::vector<uint32_t>({uint32_t(R.type), R.size}), std::vector<uint32_t>({uint32_t(t), n}));
        for (uint32_t r = 0; r < n; ++r)
            for (uint32_t c = 0; c < n; ++c)
                EXPECT_NEAR(plx_squmat_get(&R, r, c), plx_squmat_get(&A, r, c), tol) << t << " " << r << "," << c;
        plx_squmat_free(&A);
        plx_squmat_free(&R);
    }
}

}  // namespace

// Each writer is called in turn on the same stream, so the bytes land back to back. The final call
// writes a count of zero, which must succeed and add nothing.
TEST(FileIO, WritesExactLittleEndianBytes)
{
    File f;
    const double d[2] = {1.0, -2.5};  // 0x3FF0000000000000, 0xC004000000000000
    const int32_t i32[2] = {1, -2};
    const uint32_t u32[1] = {0x01020304u};
    const int16_t i16[2] = {-2, 0x1234};
    const uint16_t u16[1] = {0xABCDu};
    ASSERT_TRUE(plx_fwrite_lendian_f64(f, d, 2) && plx_fwrite_lendian_i32(f, i32, 2) &&
                plx_fwrite_lendian_ui32(f, u32, 1) && plx_fwrite_lendian_i16(f, i16, 2) &&
                plx_fwrite_lendian_ui16(f, u16, 1) && plx_fwrite_lendian_f64(f, d, 0));
    // Each value is stored least significant byte first. For example, int32 -2 is 0xFFFFFFFE in
    // two's complement and so becomes FE FF FF FF.
    const std::vector<unsigned char> expected{
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // 1.0
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0,  // -2.5
        0x01, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF,  // 1, -2
        0x04, 0x03, 0x02, 0x01,                          // 0x01020304
        0xFE, 0xFF, 0x34, 0x12,                          // -2, 0x1234
        0xCD, 0xAB};                                     // 0xABCD
    // bytes_of leaves the stream rewound, so the reads below start at the first double.
    EXPECT_EQ(bytes_of(f), expected);

    double rd[2];
    int32_t ri[2];
    uint32_t ru;
    int16_t rs[2];
    uint16_t rus;
    // Reads go in the same order and counts as the writes, so each reader finds its own values.
    ASSERT_TRUE(plx_fread_lendian_f64(f, rd, 2) && plx_fread_lendian_i32(f, ri, 2) &&
                plx_fread_lendian_ui32(f, &ru, 1) && plx_fread_lendian_i16(f, rs, 2) && plx_fread_lendian_ui16(f, &rus, 1));
    EXPECT_TRUE(std::equal(d, d + 2, rd) && std::equal(i32, i32 + 2, ri) && ru == u32[0] &&
                std::equal(i16, i16 + 2, rs) && rus == u16[0]);
}

TEST(FileIO, LargeArraysRoundTripBitForBit)
{
    // More values than one internal chunk, with the awkward doubles included.
    std::vector<double> d(3001);
    // ldexp scales (i - 1500.5) by 2^(i % 90 - 45), spreading exponents from -45 to 44 over both
    // signs. For example, i = 0 gives -1500.5 * 2^-45.
    for (size_t i = 0; i < d.size(); ++i) d[i] = std::ldexp(static_cast<double>(i) - 1500.5, static_cast<int>(i % 90) - 45);
    d[0] = -0.0;
    d[1] = std::numeric_limits<double>::infinity();
    d[2] = std::numeric_limits<double>::denorm_min();
    d[3] = std::nan("0x5");
    std::vector<int32_t> n(5000);
    // The unsigned product wraps modulo 2^32 before the cast, so the values cover both signs of
    // int32.
    for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<int32_t>(i * 2654435761u);

    File f;
    ASSERT_TRUE(plx_fwrite_lendian_f64(f, d.data(), d.size()) && plx_fwrite_lendian_i32(f, n.data(), n.size()));
    // Each double takes 8 bytes and each int32 takes 4: 3001 * 8 + 5000 * 4 = 44008 bytes.
    EXPECT_EQ(bytes_of(f).size(), d.size() * 8 + n.size() * 4);
    std::vector<double> rd(d.size());
    std::vector<int32_t> rn(n.size());
    ASSERT_TRUE(plx_fread_lendian_f64(f, rd.data(), rd.size()) && plx_fread_lendian_i32(f, rn.data(), rn.size()));
    // memcmp is used instead of == because NaN never equals itself and -0.0 equals 0.0. Only a
    // byte compare shows the sign bit and the NaN payload survived.
    EXPECT_EQ(std::memcmp(rd.data(), d.data(), d.size() * sizeof(double)), 0);
    EXPECT_EQ(rn, n);
}

TEST(FileIO, ShortFilesFailedWritesAndNullArguments)
{
    // A short read fails with 26 and leaves the whole destination as it was, small or large.
    for (size_t count : {4u, 2000u}) {
        // The file holds one value fewer than asked for, e.g. 12 bytes for count 4. It is filled
        // with 0x11 so that any partial copy would differ from the 7s.
        File f(file_with(std::vector<unsigned char>(4 * (count - 1), 0x11)));
        std::vector<uint32_t> out(count, 7u);
        EXPECT_TRUE(fails_with(plx_fread_lendian_ui32(f, out.data(), count), PLX_ERROR_CORRUPTED_FILE));
        EXPECT_EQ(out, std::vector<uint32_t>(count, 7u));
    }
    File empty;
    uint16_t s = 9;
    // An empty file fails even a single 2-byte read, and s keeps its 9.
    EXPECT_TRUE(fails_with(plx_fread_lendian_ui16(empty, &s, 1), PLX_ERROR_CORRUPTED_FILE));
    EXPECT_EQ(s, 9);

    // A stream open for reading only refuses writes.
    File ro(std::fopen("/dev/null", "rb"));
    const double one = 1.0;
    // The failure is reported as a write error, not as a bad argument.
    EXPECT_TRUE(fails_with(plx_fwrite_lendian_f64(ro, &one, 1), PLX_ERROR_WRITING_FILE));

    // A null stream is refused even when the count is zero and nothing would be written.
    EXPECT_TRUE(fails_with(plx_fwrite_lendian_i16(nullptr, nullptr, 0), PLX_ERROR_ILLEGAL_ARGUMENT));
    // A null destination is refused before any read is tried.
    EXPECT_TRUE(fails_with(plx_fread_lendian_f64(empty, nullptr, 3), PLX_ERROR_ILLEGAL_ARGUMENT));
}

TEST(FileIO, BinaryBlocksRoundTripWithTheirMagicNumbers)
{
    double xs[3] = {0.1, -2, 1e300}, ms[6] = {1, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5, 1.0 / 6};
    Plx_Vector x;
    Plx_Matrix M;
    // Both records are formed over the caller's arrays: a 3-vector and a 2 x 3 matrix.
    ASSERT_TRUE(plx_vec_form_data(&x, 3, xs) && plx_mat_form_data(&M, 2, 3, ms));

    File f;
    ASSERT_TRUE(plx_vec_fwrite(f, &x, 0xF3649123u));
    // The vector block: magic, rows, then the values.
    std::vector<unsigned char> b = bytes_of(f);
    // 4 bytes of magic, 4 of row count, then 3 doubles of 8 bytes.
    ASSERT_EQ(b.size(), 4u + 4u + 24u);
    // Little-endian: b[0] is the low byte of the magic (0x23), b[3] its high byte (0xF3), and b[4]
    // the low byte of the row count.
    EXPECT_EQ(std::vector<unsigned char>({b[0], b[3], b[4]}), std::vector<unsigned char>({0x23, 0xF3, 3}));
    // bytes_of rewound the stream, so seek to the end to append the next blocks instead of
    // overwriting the vector.
    std::fseek(f, 0, SEEK_END);
    ASSERT_TRUE(plx_mat_fwrite(f, &M, 0x168EFC80u));
    // Each square block is 12 bytes of header, with the type at byte 4 just after the magic, then
    // only the values its type stores.
    for (Plx_SquMatrixType t : kSquareTypes) {
        Plx_SquMatrix A = square_of(t, 4);
        ASSERT_TRUE(plx_squmat_fwrite(f, &A, 0x428DE781u)) << t;
        plx_squmat_free(&A);
    }
    // Symmetric and triangular matrices keep one triangle: 10 values for n = 4.
    EXPECT_EQ(bytes_of(f).size(), 32u + (4 + 8 + 48) + 6 * 12 + 8 * (10 + 4 + 1 + 10 + 10 + 16));

    // The earlier bytes_of call rewound the stream, so blocks come back in the order they were
    // written.
    Plx_Vector rx;
    ASSERT_EQ(plx_vec_fread(f, &rx, 0xF3649123u), &rx);
    ASSERT_EQ(rx.rows, 3u);
    EXPECT_EQ(std::memcmp(rx.data, xs, sizeof xs), 0);
    // With a null destination the reader returns a record of its own, released below with
    // plx_mat_free.
    Plx_Matrix *rM = plx_mat_fread(f, nullptr, 0x168EFC80u);
    ASSERT_NE(rM, nullptr);
    ASSERT_EQ(std::vector<uint32_t>({rM->rows, rM->cols}), std::vector<uint32_t>({2, 3}));
    EXPECT_EQ(std::memcmp(rM->data, ms, sizeof ms), 0);
    // A tolerance of zero: binary blocks must give every entry back exactly.
    expect_every_square_type_back(4, 0.0, [&](Plx_SquMatrix *R) { return plx_squmat_fread(f, R, 0x428DE781u); });
    plx_mat_free(rM);
    plx_vec_free(&rx);

    // Another block's magic number, or a block cut short, is a malformed file; the caller's
    // storage keeps its bytes.
    std::rewind(f);
    Plx_Vector untouched;
    // Filling the record with 0xAB makes any write by the failing reader show up in the memcmp.
    std::memset(&untouched, 0xAB, sizeof untouched);
    const Plx_Vector copy = untouched;
    EXPECT_TRUE(fails_with(plx_vec_fread(f, &untouched, 0x57CA10B3u), PLX_ERROR_CORRUPTED_FILE));
    EXPECT_EQ(std::memcmp(&untouched, &copy, sizeof copy), 0);

    // A block cut short, or one whose stored square-matrix type is outside the known ones.
    auto written = [](auto write) {
        File out;
        EXPECT_TRUE(write(out.f));
        return bytes_of(out);
    };
    std::vector<unsigned char> cut = written([&](FILE *o) { return plx_mat_fwrite(o, &M, 1u); });
    // Dropping the last byte leaves the final double one byte short.
    cut.pop_back();
    // Assigning closes the previous stream before taking the new one.
    f = file_with(cut);
    EXPECT_TRUE(fails_with(plx_mat_fread(f, nullptr, 1u), PLX_ERROR_CORRUPTED_FILE));
    Plx_SquMatrix A = square_of(PLX_SQUMAT_SYMMETRIC, 2);
    // 0, 7 and 99 are each refused as a stored type, so the reader checks the type byte, not just
    // the lengths.
    for (uint8_t stored : {uint8_t{0}, uint8_t{7}, uint8_t{99}}) {
        std::vector<unsigned char> block = written([&](FILE *o) { return plx_squmat_fwrite(o, &A, 1u); });
        // Byte 4 is the first byte after the 4-byte magic, where the square block keeps its type.
        block[4] = stored;
        f = file_with(block);
        EXPECT_TRUE(fails_with(plx_squmat_fread(f, nullptr, 1u), PLX_ERROR_CORRUPTED_FILE)) << int(stored);
    }
    plx_squmat_free(&A);

    Plx_SquMatrix bad{};
    // A zeroed record with type NONE is refused on write before anything about its data is used.
    bad.type = PLX_SQUMAT_NONE;
    EXPECT_TRUE(fails_with(plx_squmat_fwrite(f, &bad, 1u), PLX_ERROR_ILLEGAL_TYPE));
}

TEST(FileIO, TextBlocksPrintReadablyAndScanBack)
{
    double xs[3] = {1, 2.5, -0.1}, ms[4] = {1.0 / 3, -7, 1e-200, 123456789.125};
    Plx_Vector x;
    Plx_Matrix M;
    ASSERT_TRUE(plx_vec_form_data(&x, 3, xs) && plx_mat_form_data(&M, 2, 2, ms));
    File f;
    // With 1 as the last argument, the header line starts with one space and the values line with
    // three, as checked below.
    ASSERT_TRUE(plx_vec_fprint(f, &x, "x", 1));
    const std::vector<unsigned char> text = bytes_of(f);
    // The header shows the name, the kind of block and its length, followed by the values on one
    // line.
    EXPECT_EQ(std::string(text.begin(), text.end()), " x (vector 3):\n   1 2.5 -0.1\n");
    // Seek past the vector text so the matrix and square blocks are appended after it.
    std::fseek(f, 0, SEEK_END);
    ASSERT_TRUE(plx_mat_fprint(f, &M, "B0", 0));
    for (Plx_SquMatrixType t : kSquareTypes) {
        Plx_SquMatrix A = square_of(t, 3);
        ASSERT_TRUE(plx_squmat_fprint(f, &A, "A0", 2)) << t;
        plx_squmat_free(&A);
    }

    std::rewind(f);
    // The name must match the block's header; the null destination makes the reader return its own
    // record.
    Plx_Vector *rx = plx_vec_fscanf(f, nullptr, "x");
    ASSERT_NE(rx, nullptr);
    ASSERT_EQ(rx->rows, 3u);
    // 2.5 and -0.1 must come back exactly, so the text keeps enough digits to read back the same
    // double.
    EXPECT_EQ(rx->data[1], 2.5);
    EXPECT_EQ(rx->data[2], -0.1);
    Plx_Matrix rM;
    ASSERT_EQ(plx_mat_fscanf(f, &rM, nullptr), &rM);  // any name
    ASSERT_EQ(rM.rows, 2u);
    // The tolerance is relative to each value, so 1e-200 is held to about 1e-214, not to an
    // absolute 1e-14.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(rM.data[i], ms[i], 1e-14 * std::fabs(ms[i]));
    expect_every_square_type_back(3, 1e-14, [&](Plx_SquMatrix *R) { return plx_squmat_fscanf(f, R, "A0"); });
    plx_mat_free(&rM);
    plx_vec_free(rx);

    // A different name, a different kind of block, or a missing value is malformed.
    std::rewind(f);
    // The first block is named "x", so asking for "b" fails.
    EXPECT_TRUE(fails_with(plx_vec_fscanf(f, nullptr, "b"), PLX_ERROR_CORRUPTED_FILE));
    std::rewind(f);
    // The first block is a vector, so a matrix reader refuses it even with its right name.
    EXPECT_TRUE(fails_with(plx_mat_fscanf(f, nullptr, "x"), PLX_ERROR_CORRUPTED_FILE));
    // The header promises 3 values but only 2 follow.
    const char cut[] = "x (vector 3):\n  1 2\n";
    // sizeof cut - 1 leaves out the terminating null byte.
    f = file_with(std::vector<unsigned char>(cut, cut + sizeof cut - 1));
    EXPECT_TRUE(fails_with(plx_vec_fscanf(f, nullptr, "x"), PLX_ERROR_CORRUPTED_FILE));
    // A name holding a space is refused on print. Presumably a reader could not tell it apart from
    // the rest of the header.
    EXPECT_TRUE(fails_with(plx_vec_fprint(f, &x, "two words", 0), PLX_ERROR_ILLEGAL_ARGUMENT));
}
