#pragma once

#include <QRect>
#include <QSize>
#include <QTreeWidget>

class DcmFileFormat;
class DcmObject;
class QTreeWidgetItem;

// Top-level window listing the attributes of one loaded file as a tree:
// the file meta information, then the data set; sequences and their items
// are branches. Values longer than 1024 bytes are left out.
class DicomHeaderView : public QTreeWidget {
    Q_OBJECT

public:
    // extras: width and height of the viewer window's frame beyond its
    // client area, in pixels; used to place this window before it has a
    // frame of its own.
    explicit DicomHeaderView(QSize extras);

    // Replaces all rows by those of file (not changed, not owned), sizes
    // the columns to their contents, and places and shows the window when it
    // is hidden: at the right edge of the available area, full height, wide
    // enough for the columns. An exception while filling (std::bad_alloc
    // above all) leaves no rows and a warning box instead.
    void showFile(DcmFileFormat* file);

protected:
    // The screen area the window is placed in: the available area of its
    // screen. Tests override it to place the window on another screen size.
    virtual QRect availableArea() const;

private:
    // The client width that shows every column whole, in pixels; a value
    // counts up to 64 characters, longer ones scroll.
    int contentsWidth() const;
    // Adds e and every element after it in its container under parent
    // (top-level rows when parent is null); e may be null.
    void addElements(DcmObject* e, QTreeWidgetItem* parent);
    // Drops every row and shows a warning box with text.
    void failed(const QString& text);

    int extraWidth;
    int extraHeight;
};
