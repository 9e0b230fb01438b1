#pragma once
#include <any>
#include <map>
#include <memory>
#include <vector>

#include "platform/ui/View.h"

class QScrollArea;

namespace zv {

// One cell of a grid: its view shows one object of the grid's content.
class CollectionViewItem {
  public:
    virtual ~CollectionViewItem() = default;
    // The item's view, made by the item; the grid shows it and owns it from then on.
    virtual View* view() = 0;
    // The object the item shows; an empty value is never handed over.
    virtual void setRepresentedObject(const std::any& object) = 0;
    // A new item made like this one: the grid makes one per object from its prototype.
    virtual std::unique_ptr<CollectionViewItem> copy() const = 0;
};

// A scrolling grid of equal cells, filled row by row from the top left, one cell per object of
// the content. Only the cells in sight, and a row or two around them, have items: an item (a
// copy of the prototype, or one whose cell left sight) is given its object when its cell comes
// into sight, so a grid of thousands of objects holds about as many items as fit in it.
// itemAtIndex() of a cell out of sight is nullptr. Main thread only.
class CollectionView : public View {
    Q_OBJECT
  public:
    explicit CollectionView(const Rect& frame = Rect());
    ~CollectionView() override;

    // Not owned; the grid copies it for every object.
    void setItemPrototype(const CollectionViewItem* prototype);
    const CollectionViewItem* itemPrototype() const { return prototype_; }
    // Replaces the objects shown and makes their items anew.
    void setContent(const std::vector<std::any>& content);
    const std::vector<std::any>& content() const { return content_; }
    // Adds objects at the end of the content, making items for them only.
    void appendContent(const std::vector<std::any>& objects);
    // Makes the items of the current content anew.
    void reloadData();
    size_t numberOfItems() const { return content_.size(); }
    // The item that shows an object, or nullptr (also for a cell out of sight).
    CollectionViewItem* itemAtIndex(size_t index) const;

    void setItemSize(Size size);
    Size itemSize() const { return itemSize_; }

    void setFrame(const Rect& frame) override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void layoutItems();
    // Gives items to the cells in sight (and the margin) and takes them from the others.
    void tileItems();
    void placeItem(size_t index);
    void dropItem(std::unique_ptr<CollectionViewItem> item);
    void frameItem(CollectionViewItem& item, size_t index);
    int columns() const;

    const CollectionViewItem* prototype_ = nullptr;
    std::vector<std::any> content_;
    std::map<size_t, std::unique_ptr<CollectionViewItem>> shown_;
    std::vector<std::unique_ptr<CollectionViewItem>> spare_;  // hidden, for cells coming into sight
    Size itemSize_{100, 110};
    QScrollArea* scroll_ = nullptr;
    View* document_ = nullptr;
};

}  // namespace zv
