#include "platform/ui/Fonts.h"

#include <QApplication>
#include <cmath>

#include "platform/ui/Button.h"

namespace zv {

QFont systemFontOfSize(double points, bool bold) {
    QFont f = QApplication::font();
    // Latin text in the desktop's face; Chinese from the CJK face that every machine of ours has.
    QStringList families = {f.family(), QStringLiteral("WenQuanYi Micro Hei"),
                            QStringLiteral("Noto Sans CJK SC")};
    families.removeDuplicates();
    f.setFamilies(families);
    f.setPixelSize(std::max(1, int(std::lround(points))));
    f.setBold(bold);
    return f;
}

Qt::Alignment qtAlignment(TextAlignment alignment, bool top) {
    Qt::Alignment v = top ? Qt::AlignTop : Qt::AlignVCenter;
    switch (alignment) {
        case TextAlignment::Left:
            return Qt::AlignLeft | v;
        case TextAlignment::Right:
            return Qt::AlignRight | v;
        case TextAlignment::Center:
        default:
            return Qt::AlignHCenter | v;
    }
}

}  // namespace zv
