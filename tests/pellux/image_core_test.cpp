// Forming, viewing and copying images.
#include "failure_check.hpp"
#include "image_test_util.hpp"

using plano_test::fails_with;
using plx_test::ImagePtr;
using plx_test::ImageRecord;

TEST(ImageCore, FormsWithSmallestStrideOrFailsWithItsCode)
{
    Plx_Image im;
    ASSERT_NE(plx_image_form_gen_rgb_f(&im, 3, 5), nullptr);
    // A width of 5 times 3 channels times 4 bytes is 60 bytes, with no row padding.
    EXPECT_EQ(im.stride, 5 * 3 * 4);
    // Zero when the caller supplies the record, and 1 in the next check, where the library
    // allocates it.
    EXPECT_EQ(im.owned, 0u);
    plx_image_free(&im);
    ImagePtr b(plx_image_form_gen_b(nullptr, 2, 33));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->stride, 8);  // 33 bits round up to two words
    EXPECT_EQ(b->owned, 1u);

    EXPECT_TRUE(fails_with(plx_image_form_gen(&im, PLX_FORMAT_RGB, PLX_TYPE_BIT, 2, 2), PLX_ERROR_ILLEGAL_PIXEL_TYPE));
    // 42 is not a defined format.
    EXPECT_TRUE(fails_with(plx_image_form_gen(&im, (Plx_ImageFormat)42, PLX_TYPE_UCHAR, 2, 2), PLX_ERROR_ILLEGAL_FORMAT));
    EXPECT_TRUE(fails_with(plx_image_form_gen_gl_uc(&im, -1, 2), PLX_ERROR_ILLEGAL_ARGUMENT));
    Plx_ErrorRecord rec;
    ASSERT_TRUE(plx_err_get_error(0, &rec));
    // The failure came through plx_image_form_gen_gl_uc, yet record 0 names plx_image_form_gen,
    // where the trace starts.
    EXPECT_STREQ(rec.function, "plx_image_form_gen");
}

TEST(ImageCore, ViewSharesPixelsAndCarriesTheFrameOffset)
{
    ImagePtr im(plx_image_form_gen_gl_uc(nullptr, 4, 6));
    ASSERT_NE(im, nullptr);
    // Frame offsets on the parent, so the view's x of 102 comes from 100 plus the window's 2.
    im->x = 100;
    im->y = 200;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 6; ++c) static_cast<uint8_t *>(plx_image_row(im.get(), r))[c] = uint8_t(10 * r + c);
    ImageRecord view;
    ASSERT_NE(plx_image_extract_q(im.get(), Plx_Window{2, 1, 3, 2}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 0, &view), nullptr);
    EXPECT_EQ(view.x, 102);
    EXPECT_EQ(view.y, 201);
    // Row 1, column 2 of the view is parent row 2, column 4, which holds 10 * 2 + 4 = 24.
    EXPECT_EQ(static_cast<uint8_t *>(plx_image_row(&view, 1))[2], 24);
    static_cast<uint8_t *>(plx_image_row(&view, 0))[0] = 99;  // writes through to the parent
    EXPECT_EQ(static_cast<uint8_t *>(plx_image_row(im.get(), 1))[2], 99);

    // The flag of 1 with no record makes an owned copy. Its row 1 still reads 24, because the
    // earlier write changed row 0.
    ImagePtr copy(plx_image_extract_q(im.get(), Plx_Window{2, 1, 3, 2}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 1, nullptr));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(static_cast<uint8_t *>(plx_image_row(copy.get(), 1))[2], 24);
    // A window from column 4 with a width of 3 reaches column 7, past the width of 6, so
    // extraction returns null.
    EXPECT_EQ(plx_image_extract_q(im.get(), Plx_Window{4, 0, 3, 1}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 0, &view), nullptr);
}

TEST(ErrorTrace, ReadsFromTheOriginOutwards)
{
    PLX_ERR_START(PLX_ERROR_NO_DATA, "first", 7);
    // A start followed by a pass leaves two records, with the origin at index 0.
    PLX_ERR_PASS();
    ASSERT_EQ(plx_err_get_error_count(), 2u);
    Plx_ErrorRecord r0, r1;
    ASSERT_TRUE(plx_err_get_error(0, &r0));
    ASSERT_TRUE(plx_err_get_error(1, &r1));
    EXPECT_EQ(r0.code, PLX_ERROR_NO_DATA);
    EXPECT_STREQ(r0.message, "first");
    EXPECT_EQ(r0.number, 7);
    EXPECT_EQ(r1.code, PLX_ERROR_CALLEE);
    EXPECT_FALSE(plx_err_get_error(2, &r1));
    // Flushing empties the trace, so the count drops to zero.
    plx_err_flush_trace();
    EXPECT_EQ(plx_err_get_error_count(), 0u);
}
