#pragma once
// Plain geometry values. Frames keep the convention of the rest of the system:
// origin at the bottom-left corner of the parent, y growing upwards.
namespace zv {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;
    Rect() = default;
    Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
    double x() const { return origin.x; }
    double y() const { return origin.y; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    bool contains(Point p) const {
        return p.x >= origin.x && p.x < maxX() && p.y >= origin.y && p.y < maxY();
    }
    // Whether the two share some area (rectangles that only touch do not).
    bool intersects(const Rect& r) const {
        return origin.x < r.maxX() && r.x() < maxX() && origin.y < r.maxY() && r.y() < maxY();
    }
    bool operator==(const Rect&) const = default;
};

}  // namespace zv
