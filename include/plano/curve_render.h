/* Rendering curves into polygons (and from there into mattes), and the outlines of a curve's
 * feather band.
 *
 * A renderer walks the curve span by span and emits points (x, y, edge width, curve
 * parameter T) into a render target. Points are spent where the curve bends: each span gets
 * one step, chosen from three points on it (the curve at its two ends A and B and halfway M):
 *     c = cosine of the angle at M between M->A and M->B, d = |B - A|,
 *     D = trunc(0.5 sqrt(trunc d)) + trunc(10 (1 + c)),
 *     fraction = a / D, or 0.2 when D is 0, a / D is 0 or a / D > 0.2,
 *     fraction = b / d when fraction d > b (b caps the spacing at about b pixels),
 * so a straight 100 px span takes a fifth of itself per step (a = 1) and a tight bend up to
 * twenty times fewer. The fraction is never below 1e-5 (no more than 100000 points a span).
 * A span is drawn piece by piece (the rational quintic pieces of xspline.h) at that step,
 * each piece also emitting its end, so neighbouring pieces both emit their common point; a
 * polygon's distance threshold removes such repeats.
 *
 * Render target: the mode and what follows it in the variable arguments.
 *     mode 1: one Polygon2D * that receives the points;
 *     mode 0: two non-null pointers (not used); only the steps are computed (and cached).
 * Another mode or a null pointer fails with code 32.
 *
 * Step cache: null, or one double per span (entry k for the span from point k to k + 1)
 * holding that span's step fraction. A 0 entry is computed and stored; a nonzero one is used
 * as it is, so a host can freeze the point spacing while the curve is edited (an entry that is
 * negative or not finite fails with code 32).
 *
 * Step factor a must be finite and not negative, maximum step b finite or infinite and above
 * 0: other values fail with code 32. On failure a target polygon keeps what was emitted so
 * far. */
#ifndef PLANO_CURVE_RENDER_H
#define PLANO_CURVE_RENDER_H

#include "pellux/image.h"
#include "plano/bezier.h"
#include "plano/plano_base.h"
#include "plano/polygon.h"
#include "plano/sumo.h"
#include "plano/xspline.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Emits every span of the curve in order, T rising from 0 to 1. A closed curve (at least 3
 * points) closes the polygon at the end; an open one (at least 1 point) ends at its last
 * control point and is finished open. */
PLANO_API Plx_Bool bXSplineRender(const XSpline *curve, double step_factor, double maximum_step, double *step_cache,
                                  uint32_t mode, ...);
/* The four spans around control point index (from point index - 2 to index + 2), without a
 * cache; the target is neither closed nor finished. Needs at least 3 points. On an open curve
 * only the spans the curve has are drawn. */
PLANO_API Plx_Bool bXSplineRenderNearPoint(const XSpline *curve, uint32_t index, double step_factor,
                                           double maximum_step, uint32_t mode, ...);
/* The closed curve of the optimiser's control-point states, first and onwards through next
 * (fewer than 4 draw nothing and succeed). Note the order: the maximum step comes first. */
PLANO_API Plx_Bool bXSplineRenderSumo(const SumoStateVector *first, double maximum_step, double step_factor,
                                      uint32_t mode, ...);
/* The step fraction of the span from P1 to P2 in single precision, without the maximum-step
 * bound. The span index is the caller's bookkeeping and does not change the result. */
PLANO_API float fEvaluateXSplineStepSize(uint32_t span, float x0, float y0, float s0, float x1, float y1, float s1,
                                         float x2, float y2, float s2, float x3, float y3, float s3,
                                         float step_factor);
/* A control-point state of the optimiser (x, y, theta) read as a point: shape = atan(theta)/pi
 * + 0.5 and, into ds_dtheta when given, 1/((theta^2 + 1) pi). A two-value state reads as
 * shape 1 with derivative 0; other sizes fail with code 7. The point's other fields are
 * filled as bXSplineFillControlPoint does (identifier 0, width 0, second value 1). */
PLANO_API Plx_Bool bXSplineOptReadControlPoint(const SumoStateVector *state, XSplineControlPoint *point,
                                               double *ds_dtheta);

/* A new polygon (edge sense 1, the given distance threshold) holding the rendered curve;
 * a curve of 1 or 2 points first gets its control points as a polyline. A curve without
 * points fails with code 7; a closed curve of fewer than 3 points with code 1. */
PLANO_API Polygon2D *pPolygonFromXSpline(const XSpline *curve, double step_factor, double maximum_step,
                                         double distance_threshold, double *step_cache);
/* A bit image of height x width with the regions inside an odd number of the curves set
 * (nested curves make rings). When polygons is given it receives a malloc'ed array of count
 * rendered polygons, polygon i from curve i (free each with vPolygon2DDelete, then the array
 * with free); on failure it is left alone. */
PLANO_API Plx_Image *pXSplineGarbageMask(const XSpline *const *curves, uint32_t count, double step_factor,
                                         double maximum_step, uint32_t height, uint32_t width,
                                         Polygon2D ***polygons);

/* Emits every span of a Bezier curve (at least 2 spans closed, 1 open) with width 0 and T
 * rising from 0 to 1, and closes the polygon at the end, open curves too. unused is ignored. */
PLANO_API Plx_Bool bBezierCurveRender(const BezierCurve *curve, double step_factor, double maximum_step,
                                      const void *unused, uint32_t mode, ...);
/* As pPolygonFromXSpline for a Bezier curve (a single span first gets its two ends as a
 * polyline); no spans fails with code 7. unused is ignored. */
PLANO_API Polygon2D *pPolygonFromBezierCurve(const BezierCurve *curve, double step_factor, double maximum_step,
                                             double distance_threshold, const void *unused);

/* Sets the bits of mask (a bit image of t_image's size) at the pixels of the window (x, y,
 * width, height in pixel coordinates, inside both images) whose T, strictly between 0 and 1,
 * lies in [T0, T1]; when T1 <= T0 the range runs through 1: T >= T0 or T <= T1 (T below 0.5
 * counts as past 1 and T above 0.5 as before it). Bits already set stay set. */
PLANO_API Plx_Bool bLocateTValuesInRange(const Plx_Image *t_image, int32_t x, int32_t y, int32_t width,
                                         int32_t height, float T0, float T1, Plx_Image *mask);

/* flag = 1 when the normals (t.y, -t.x) of the direction of travel along the closed curve's
 * control polygon point out of the region it encloses (the polygon runs clockwise on the
 * screen, y down), 0 when they point in. An open curve fails with code 7. */
PLANO_API Plx_Bool bDetermineXSplineOrientation(const XSpline *curve, uint32_t *flag);
/* The outer limit of a closed curve's feather band: each point of rendered (a polygon made
 * from the same curve, so that its points carry the curve's widths and T) pushed outwards by
 * its width along the normal blended between the control polygon's bisector normals. An open
 * curve fails with code 7. */
PLANO_API Polygon2D *pXSplineOuterContour(const XSpline *curve, const Polygon2D *rendered);
/* The inner limit: the rendered curve pushed inwards (towards the region set in matte, an
 * unsigned-char grey or bit image in which the curve's inside is set) by each point's width,
 * with the points that fall inside a neighbour's band removed. */
PLANO_API Polygon2D *pXSplineInnerContour(const XSpline *curve, double step_factor, double maximum_step,
                                          const Plx_Image *matte);

#ifdef __cplusplus
}
#endif

#endif
