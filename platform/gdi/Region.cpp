// Regions on pixman's 32-bit regions, which keep the banded form GDI reports:
// rectangles sorted top to bottom, left to right, bands of equal top and
// bottom, vertically adjacent equal bands merged.
#include <algorithm>
#include <cstring>

#include "platform/gdi/GdiObjects.h"

using namespace winlayer;
using namespace winlayer::gdi;

namespace {

typedef std::lock_guard<std::recursive_mutex> Guard;

// GDI keeps region coordinates within 27 bits; beyond that sizes would
// overflow 32-bit arithmetic.
constexpr int64_t kCoordLimit = int64_t(1) << 27;

// Saturates rather than wraps: anything beyond 134217728 either way becomes that limit. Two
// clamped edges then lie at most 2^28 apart, so a width or height still fits in an int.
int Clamp(int64_t v) { return static_cast<int>(std::clamp(v, -kCoordLimit, kCoordLimit)); }

// The old contents are released first, so `r` must already be an initialised region. Corners may
// come in either order: (10, 5, 2, 9) becomes left 2, top 5, right 10, bottom 9.
void SetRect(pixman_region32_t* r, int x1, int y1, int x2, int y2) {
  int l = Clamp(std::min(x1, x2)), r_ = Clamp(std::max(x1, x2));
  int t = Clamp(std::min(y1, y2)), b = Clamp(std::max(y1, y2));
  pixman_region32_fini(r);
  // Equal edges give an empty region, not an error. Clamping can cause this too: x1 = 2^27 and x2
  // = 2^28 both land on the limit and leave no width.
  if (r_ > l && b > t)
    pixman_region32_init_rect(r, l, t, static_cast<unsigned>(r_ - l), static_cast<unsigned>(b - t));
  else
    pixman_region32_init(r);
}

// Counts the banded rectangles, so an L shape, which needs two, is already COMPLEXREGION.
int Complexity(pixman_region32_t* r) {
  int n = pixman_region32_n_rects(r);
  return n == 0 ? NULLREGION : n == 1 ? SIMPLEREGION : COMPLEXREGION;
}

}  // namespace

WINLAYER_API HRGN CreateRectRgn(int x1, int y1, int x2, int y2) {
  if (Fault("CreateRectRgn")) return nullptr;
  Guard g(Lock());
  auto rgn = std::make_shared<Region>();
  SetRect(&rgn->rgn, x1, y1, x2, y2);
  return reinterpret_cast<HRGN>(Insert(rgn));
}

WINLAYER_API HRGN CreateRectRgnIndirect(const RECT* lprect) {
  if (!lprect) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Going through CreateRectRgn means that a fault set for that name fails this call as well.
  return CreateRectRgn(lprect->left, lprect->top, lprect->right, lprect->bottom);
}

WINLAYER_API BOOL SetRectRgn(HRGN hrgn, int left, int top, int right, int bottom) {
  Guard g(Lock());
  Region* r = FindRegion(hrgn);
  if (!r) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetRect(&r->rgn, left, top, right, bottom);
  return TRUE;
}

WINLAYER_API int CombineRgn(HRGN hrgnDst, HRGN hrgnSrc1, HRGN hrgnSrc2, int iMode) {
  if (Fault("CombineRgn")) return ERROR;
  Guard g(Lock());
  Region* dst = FindRegion(hrgnDst);
  Region* s1 = FindRegion(hrgnSrc1);
  // A copy needs one source. Pointing s2 at s1 lets the handle check below pass when hrgnSrc2 is
  // null.
  Region* s2 = iMode == RGN_COPY ? s1 : FindRegion(hrgnSrc2);
  // The mode is judged before the handles, so a call with both wrong reports
  // ERROR_INVALID_PARAMETER.
  if (iMode < RGN_AND || iMode > RGN_COPY) {
    SetError(ERROR_INVALID_PARAMETER);
    return ERROR;
  }
  if (!dst || !s1 || !s2) {
    SetError(ERROR_INVALID_HANDLE);
    return ERROR;
  }
  // Computed into a temporary: the destination may be one of the sources.
  pixman_region32_t out;
  pixman_region32_init(&out);
  pixman_bool_t ok = 1;
  switch (iMode) {
    case RGN_AND:
      ok = pixman_region32_intersect(&out, &s1->rgn, &s2->rgn);
      break;
    case RGN_OR:
      ok = pixman_region32_union(&out, &s1->rgn, &s2->rgn);
      break;
    case RGN_DIFF:
      ok = pixman_region32_subtract(&out, &s1->rgn, &s2->rgn);
      break;
    // The union of what each source has alone: [0, 10) and [5, 15) over the same rows leave [0, 5)
    // and [10, 15), a COMPLEXREGION. Both temporaries are initialised before the && chain, so they
    // can be released even if it stops early.
    case RGN_XOR: {
      pixman_region32_t a, b;
      pixman_region32_init(&a);
      pixman_region32_init(&b);
      ok = pixman_region32_subtract(&a, &s1->rgn, &s2->rgn) && pixman_region32_subtract(&b, &s2->rgn, &s1->rgn) &&
           pixman_region32_union(&out, &a, &b);
      pixman_region32_fini(&a);
      pixman_region32_fini(&b);
      break;
    }
    case RGN_COPY:
      ok = pixman_region32_copy(&out, &s1->rgn);
      break;
  }
  if (!ok) {
    pixman_region32_fini(&out);
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return ERROR;
  }
  // The destination is touched only once the operation has succeeded; the failure path above
  // leaves its old contents in place.
  pixman_region32_fini(&dst->rgn);
  pixman_region32_init(&dst->rgn);
  pixman_region32_copy(&dst->rgn, &out);
  pixman_region32_fini(&out);
  return Complexity(&dst->rgn);
}

WINLAYER_API DWORD GetRegionData(HRGN hrgn, DWORD nCount, LPRGNDATA lpRgnData) {
  Guard g(Lock());
  Region* r = FindRegion(hrgn);
  if (!r) {
    SetError(ERROR_INVALID_HANDLE);
    return 0;
  }
  int n = 0;
  const pixman_box32_t* boxes = pixman_region32_rectangles(&r->rgn, &n);
  // The header takes 32 bytes and each rectangle 16, so a region of three needs 80. A null buffer
  // is how a caller asks for this size.
  DWORD need = static_cast<DWORD>(sizeof(RGNDATAHEADER) + sizeof(RECT) * static_cast<size_t>(n));
  if (!lpRgnData) return need;
  if (nCount < need) {
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  RGNDATAHEADER& h = lpRgnData->rdh;
  h.dwSize = sizeof(RGNDATAHEADER);
  h.iType = RDH_RECTANGLES;
  h.nCount = static_cast<DWORD>(n);
  h.nRgnSize = static_cast<DWORD>(sizeof(RECT) * static_cast<size_t>(n));
  const pixman_box32_t* ext = pixman_region32_extents(&r->rgn);
  h.rcBound = n ? RECT{ext->x1, ext->y1, ext->x2, ext->y2} : RECT{0, 0, 0, 0};
  for (int i = 0; i < n; ++i) {
    RECT rc{boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2};
    std::memcpy(lpRgnData->Buffer + sizeof(RECT) * static_cast<size_t>(i), &rc, sizeof(RECT));
  }
  // Success returns the caller's count, not the bytes filled in: 100 offered for 80 needed gives
  // 100.
  return nCount;
}

WINLAYER_API int GetRgnBox(HRGN hrgn, LPRECT lprc) {
  Guard g(Lock());
  Region* r = FindRegion(hrgn);
  if (!r || !lprc) {
    // When both arguments are bad, the handle's error is the one reported.
    SetError(r ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return ERROR;
  }
  int kind = Complexity(&r->rgn);
  const pixman_box32_t* ext = pixman_region32_extents(&r->rgn);
  *lprc = kind == NULLREGION ? RECT{0, 0, 0, 0} : RECT{ext->x1, ext->y1, ext->x2, ext->y2};
  return kind;
}

WINLAYER_API BOOL PtInRegion(HRGN hrgn, int x, int y) {
  Guard g(Lock());
  Region* r = FindRegion(hrgn);
  if (!r) return FALSE;
  // Right and bottom edges are outside: a region spanning x from 0 to 10 contains x = 9 but not x
  // = 10.
  return pixman_region32_contains_point(&r->rgn, x, y, nullptr) ? TRUE : FALSE;
}

WINLAYER_API BOOL EqualRgn(HRGN hrgn1, HRGN hrgn2) {
  Guard g(Lock());
  Region* a = FindRegion(hrgn1);
  Region* b = FindRegion(hrgn2);
  if (!a || !b) {
    SetError(ERROR_INVALID_HANDLE);
    // ERROR is 0, the same as FALSE, so the last error is what tells a bad handle from unequal
    // regions.
    return ERROR;
  }
  return pixman_region32_equal(&a->rgn, &b->rgn) ? TRUE : FALSE;
}
