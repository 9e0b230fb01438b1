/*
 * Declares the shared clipboard object, which callers get by reference from generalPasteboard()
 * because the constructor is private.
 */
#pragma once
#include <QImage>
#include <string>

namespace zv {

class Image;

// The system clipboard.
class Pasteboard {
  public:
    static Pasteboard& generalPasteboard();
    void clearContents();
    bool writeImage(const QImage& image);
    bool writeImage(const Image& image);
    bool writeString(const std::string& text);
    QImage readImage() const;
    std::string readString() const;

  private:
    Pasteboard() = default;
};

}  // namespace zv
