#pragma once
// The phone's test picture as the end-to-end tests find it again on a screen or in a window:
// four colour quadrants (red top left, green top right, blue bottom left, white bottom right),
// located by colour so that any scaling of the picture still matches.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <climits>
#include <cstdlib>

namespace zvtest {

// A rectangle with the origin at the top left (X and Qt pixels).
struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
};

inline bool near(QRgb c, int r, int g, int b, int tolerance = 40) {
    return std::abs(qRed(c) - r) <= tolerance && std::abs(qGreen(c) - g) <= tolerance &&
           std::abs(qBlue(c) - b) <= tolerance;
}

// Where the four quadrant colours lie inside a region of an image: pixel count and centroid of
// each, relative to the picture's own bounding box (0..1).
struct Quadrants {
    struct Spot {
        long count = 0;
        double x = 0, y = 0;
    } red, green, blue, white;
    bool complete(long minimum) const {
        return red.count >= minimum && green.count >= minimum && blue.count >= minimum &&
               white.count >= minimum;
    }
};

inline Quadrants quadrantsIn(const QImage& img, Geometry g) {
    Quadrants q;
    int minX = INT32_MAX, minY = INT32_MAX, maxX = -1, maxY = -1;
    auto add = [&](Quadrants::Spot& s, int x, int y) {
        s.count++;
        s.x += x;
        s.y += y;
        minX = std::min(minX, x), minY = std::min(minY, y), maxX = std::max(maxX, x),
        maxY = std::max(maxY, y);
    };
    for (int y = std::max(0, g.y); y < std::min(img.height(), g.y + g.h); ++y)
        for (int x = std::max(0, g.x); x < std::min(img.width(), g.x + g.w); ++x) {
            QRgb c = img.pixel(x, y);
            if (near(c, 255, 0, 0))
                add(q.red, x, y);
            else if (near(c, 0, 255, 0))
                add(q.green, x, y);
            else if (near(c, 0, 0, 255))
                add(q.blue, x, y);
            else if (near(c, 255, 255, 255, 10))
                add(q.white, x, y);
        }
    double w = std::max(1, maxX - minX), h = std::max(1, maxY - minY);
    for (auto* s : {&q.red, &q.green, &q.blue, &q.white})
        if (s->count) {
            s->x = (s->x / s->count - minX) / w;
            s->y = (s->y / s->count - minY) / h;
        }
    return q;
}
inline Quadrants quadrantsIn(const QImage& img) {
    return quadrantsIn(img, {0, 0, img.width(), img.height()});
}

// Whether every colour lies where it lies in the other picture.
inline bool sameLayout(const Quadrants& a, const Quadrants& b, double tolerance = 0.15) {
    auto same = [&](const Quadrants::Spot& s, const Quadrants::Spot& t) {
        return std::abs(s.x - t.x) <= tolerance && std::abs(s.y - t.y) <= tolerance;
    };
    return same(a.red, b.red) && same(a.green, b.green) && same(a.blue, b.blue) && same(a.white, b.white);
}

inline void expectSameLayout(const Quadrants& seen, const Quadrants& shown, double tolerance = 0.15) {
    auto same = [tolerance](const Quadrants::Spot& a, const Quadrants::Spot& b, const char* what) {
        EXPECT_NEAR(a.x, b.x, tolerance) << what;
        EXPECT_NEAR(a.y, b.y, tolerance) << what;
    };
    same(seen.red, shown.red, "red");
    same(seen.green, shown.green, "green");
    same(seen.blue, shown.blue, "blue");
    same(seen.white, shown.white, "white");
}

}  // namespace zvtest
