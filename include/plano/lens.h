/* Lens calibration: the distortion solver, distortion maps, RZ3 camera files and the plane
 * normal of a quadrilateral.
 *
 * The solver calibrates a camera's distortion from image points that must lie on straight
 * world lines. It is a Sumo optimiser with one camera state (the distortion parameters, by a
 * SUMO_TYPE_CAMERA_* code), one state per line, holding the homogeneous line (a, b, c) in the
 * camera's normalised coordinates (the plane Z = 1), one scalar state per observed point (its
 * position lambda along its line, in the line's own sub-branch) and one homogeneous point
 * state per grid crossing. In the enforce-grid mode a homography state maps grid coordinates,
 * where line i of the horizontal family is y = i and line j of the vertical family x = j, into
 * normalised coordinates, and the lines are fixed grid lines.
 *
 * A host builds the problem, initialises and solves it:
 *   s = pDistortForm(&camera, 0, SUMO_TYPE_CAMERA_K1K2, NULL, host);
 *   per line: l = pDistortLineNew(s, label, host), then pDistortLineObsPoint(s, NULL, l, x, y,
 *             sigma, host) per point;
 *   bDistortInit(s, host); bDistortOptimise(s, 20, 20, 1e-3, 0.1, 100, 9, NULL, host);
 *   bSumoCameraRead(s->camera_state, &solved); vDistortFree(s, host);
 * then builds maps from the solved camera.
 *
 * Distortion maps are RGB images of unsigned short: red and green hold the displacement of a
 * pixel's centre, 32768 + 100 * (x' - x) (0.01 pixel per unit, clamped to 0..65535), blue 0. */
#ifndef PLANO_LENS_H
#define PLANO_LENS_H

#include "pellux/camera.h"
#include "pellux/image.h"
#include "pellux/memory.h"
#include "plano/plano_base.h"
#include "plano/sumo.h"
#include "plano/sumo_states.h"
#include "plano/threads.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Modes of the solver. */
#define DISTORT_MODE_STRAIGHTEN_LINES 0
#define DISTORT_MODE_ENFORCE_GRID 1

/* State type codes of the solver's own states. */
#define DISTORT_TYPE_CROSSING 256          /* a grid crossing before it is initialised */
#define DISTORT_TYPE_LINE 512              /* a line before it is initialised */
#define DISTORT_TYPE_LINE_FROM_POINTS 513  /* a line initialised from its points (= SUMO_TYPE_LINE2DH) */
#define DISTORT_TYPE_POSITION 1            /* a point's position lambda along its line */

typedef struct DistortSolver {
    Sumo sumo;                         /* the optimiser (first, so a solver is a Sumo) */
    int32_t mode;                      /* DISTORT_MODE_... */
    SumoStateVector *camera_state;
    SumoBranch *points_branch;         /* grid crossings */
    SumoBranch *lines_branch;          /* lines, each with its position states hanging below */
    SumoStateVector *grid_homography;  /* enforce-grid mode only, else null */
    Plx_Camera camera;                 /* the camera the solver was formed with */
    uint32_t iteration_limit;          /* 50 */
    uint32_t owned;                    /* 1: allocated by pDistortForm */
} DistortSolver;

/* A solver for the camera (its distortion estimated as the camera type code says) in mode 0
 * or 1 (else code 12); solver null allocates one. */
PLANO_API DistortSolver *pDistortForm(const Plx_Camera *camera, int32_t mode, uint32_t camera_type,
                                      DistortSolver *solver, const ThreadHostInterface *host);
PLANO_API void vDistortFree(DistortSolver *solver, const ThreadHostInterface *host);
/* A new, uninitialised line state (type 512) with its own sub-branch for its points. */
PLANO_API SumoStateVector *pDistortLineNew(DistortSolver *solver, uint32_t label, const ThreadHostInterface *host);
/* A new, uninitialised crossing state (type 256) in the points branch. */
PLANO_API SumoStateVector *pDistortPointNew(DistortSolver *solver, uint32_t label, const ThreadHostInterface *host);
/* The image point (x, y), of standard deviation sigma pixels (positive, finite), lies on the
 * line: makes its position state and the point-on-line observation (numeric Jacobians) on the
 * camera, the line, the position and, in mode 1, the grid homography. ms (optional) is the
 * memory stack the observation record comes from. */
PLANO_API SumoObs *pDistortLineObsPoint(DistortSolver *solver, Plx_MemoryStack *ms, SumoStateVector *line,
                                        double x, double y, double sigma, const ThreadHostInterface *host);
/* h function of the point-on-line observation: states camera, line, position (and grid
 * homography); the foot of the line's perpendicular plus lambda along it, mapped by the grid
 * homography in mode 1, projected through the camera. */
PLANO_API Plx_Bool bDistortPointOnLineH(Sumo *sumo, SumoWorkspace *workspace, SumoStateVector **states,
                                        uint32_t n_states, const SumoVector *z, Plx_Vector *h,
                                        Plx_Matrix **jacobians);
/* The constraint l . p = 0 (information 1) between a line and a crossing. */
PLANO_API Plx_Bool bDistortLineIntersectPoint(DistortSolver *solver, SumoStateVector *line, SumoStateVector *crossing,
                                              const ThreadHostInterface *host);

/* Initial positions of every point on an initialised line, from the back-projected point. */
PLANO_API Plx_Bool bDistortLambdaInit(DistortSolver *solver);
/* Initial lines, grid homography (mode 1), positions and crossings. */
PLANO_API Plx_Bool bDistortInit(DistortSolver *solver, const ThreadHostInterface *host);
/* Mode 0 initialisation: each line fitted to its back-projected points. */
PLANO_API Plx_Bool bDistortStraightenLinesInit(DistortSolver *solver, const ThreadHostInterface *host);
/* Mode 1 initialisation: lines fitted and sorted into two families, the grid homography from
 * their intersections, the lines fixed as grid lines. */
PLANO_API Plx_Bool bDistortEnforceGridInit(DistortSolver *solver, const ThreadHostInterface *host);
/* Each crossing not fixed and seen by two or more initialised lines: their least-squares
 * intersection, when it is well defined. */
PLANO_API Plx_Bool bDistortInitPoints(DistortSolver *solver);
/* The weighted total-least-squares line through the line state's observed points
 * back-projected through the camera ((0, 0, 0) for fewer than two points), with a^2 + b^2 = 1;
 * with both end-point outputs, the points one standard deviation either side of the mean. */
PLANO_API Plx_Bool bFitPointsToLine(const SumoStateVector *line, const Plx_Camera *camera, Plx_Vector3 *line_out,
                                    Plx_Vector3 *end1, Plx_Vector3 *end2);
/* Deletes the line state's observations on it alone, then fails with code 23 (a line
 * initialised from points twice). */
PLANO_API Plx_Bool bClearLineState(DistortSolver *solver, SumoStateVector *line, const ThreadHostInterface *host);

/* Two Levenberg-Marquardt stages: up to first_count - 1 iterations with every observation
 * plain, then up to second_count - 1 robust ones (scale s above chi-squared c). homography
 * (optional) receives the grid homography (identity in mode 0) with positive determinant.
 * Of host only progress and interrupt are used; an interrupt ends the call early with
 * success. */
PLANO_API Plx_Bool bDistortOptimise(DistortSolver *solver, uint32_t first_count, uint32_t second_count, double lambda,
                                    double lambda_factor, double s, double c, Plx_Matrix33 *homography,
                                    const ThreadHostInterface *host);

/* Grows the margins (left, top, right, bottom) and the dimensions (*out_width, *out_height)
 * so an image of width x height holds its distorted version: never shrinks them. mask
 * (optional): a bit image of width x height whose active subwindow limits the pixels. */
PLANO_API Plx_Bool bUpdateDistortionMapDimensions(const Plx_Camera *camera, int32_t width, int32_t height,
                                                  const Plx_Image *mask, uint32_t *left, uint32_t *top,
                                                  uint32_t *right, uint32_t *bottom, int32_t *out_width,
                                                  int32_t *out_height);
/* A map_height x map_width distortion map (map null: a new image; else re-set when its
 * format, type or size differ). The camera's centre is moved by (x_offset, y_offset) first.
 * inverse 0: the displacement the distortion adds; 1: the one removing it, written only where
 * adding it back returns within 0.5 pixel. mask (optional): a bit image of width x height;
 * only map pixels inside it are written. Pixels not written keep their values. */
PLANO_API Plx_Image *pgiBuildDistortionMap(const Plx_Camera *camera, int32_t width, int32_t height,
                                           const Plx_Image *mask, uint32_t inverse, int32_t map_height,
                                           int32_t map_width, double x_offset, double y_offset, uint32_t flip_y,
                                           Plx_Image *map);
/* The same over bands of rows on the host's threads (host null: the calling thread); the
 * same bits for any number of jobs. */
PLANO_API Plx_Image *pgiBuildDistortionMapThreaded(const Plx_Camera *camera, int32_t width, int32_t height,
                                                   const Plx_Image *mask, uint32_t inverse, int32_t map_height,
                                                   int32_t map_width, double x_offset, double y_offset,
                                                   uint32_t flip_y, Plx_Image *map, const ThreadHostInterface *host);

/* ---- RZ3 camera files ---- */

/* One frame's camera: eighteen 8-byte fields. */
typedef struct RZ3Camera {
    int32_t frame;          /* the frame number (first field) */
    int32_t unused;
    double F;               /* focal length */
    double FPr;             /* focal length times pixel ratio */
    double Pp[2];           /* principal point */
    double K;               /* distortion */
    double Oc[3];           /* optical centre */
    double Rot[9];          /* rotation, in file order */
} RZ3Camera;

typedef struct RZ3File {
    char *sequence_name;    /* owned */
    int32_t size[2];        /* in file order */
    char *file_pattern;     /* owned */
    int32_t first_frame;
    int32_t step;
    uint32_t camera_count;  /* last - first + 1 */
    RZ3Camera *cameras;     /* owned, camera_count entries */
    uint32_t owned;         /* 1: allocated by pRZ3FileRead */
} RZ3File;

/* Reads the file (record null: allocates one). Unopenable: code 25; malformed or truncated:
 * code 26. On failure the caller's record is left as it was. */
PLANO_API RZ3File *pRZ3FileRead(const char *path, RZ3File *record);
PLANO_API void vRZ3StructFree(RZ3File *file);

/* The normal n of the plane on which the four corner rays (rays[3 i .. 3 i + 2], in order
 * round the quadrilateral) meet at the corners of a rectangle, and each corner's depth
 * -1 / (n . c_i), so that the scaled corners lie on n . X = -1. */
PLANO_API Plx_Bool bComputeNormal(const double rays[12], double normal[3], double depths[4],
                                  const ThreadHostInterface *host);

#ifdef __cplusplus
}
#endif

#endif
