// The products dialog on its own: its rows, the sizes in the user's locale, and when
// "Install or update" may be used.

#include "ui/products_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLayout>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <vector>

using namespace tolvane;

namespace {

// The label and the file name are derived from the other arguments: id "varidel" with version
// "2.1.0" gives "varidel.zip" and a label ending in "v2.1.0".
Product product(const QString& id, const QString& name, const QString& version, std::int64_t size) {
    Product result;
    result.id = id;
    result.name = name;
    result.version = version;
    result.label = name + QStringLiteral("  \u00b7  v") + version;
    result.filename = id + QStringLiteral(".zip");
    result.size = size;
    return result;
}

// Installable as the launcher decides it, by id.
bool known_id(const Product& candidate) {
    // The wallpaper entry matches neither id, which gives the catalogue its one row that cannot be
    // installed.
    return candidate.id == QLatin1String("mod-manager") || candidate.id == QLatin1String("varidel");
}

// The tests address these entries by position, so their order matters: rows 0 and 2 can be
// installed and row 1 cannot. Adding or moving an entry means changing the row numbers and the row
// count expected below.
const std::vector<Product> catalog = {
    product("mod-manager", "Velk Harbrook", "1.10.0", 1'572'864),
    product("wallpaper", "Velk Wallpapers", "3.0.0", 999),
    product("varidel", "Velk Varidel", "2.1.0", 5'368'709'120),
};

} // namespace

class ProductsDialogTest : public QObject {
    Q_OBJECT

private slots:
    // QTest calls this before each test function and each of its data rows. The dialog is given no
    // locale, so the default must be fixed here for its size column to read "1.50 MiB" on a
    // machine that uses a decimal comma.
    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void rows_and_widgets();
    void size_text_data();
    void size_text();
    void install_follows_the_current_row_data();
    void install_follows_the_current_row();
    void no_current_row_acts_on_nothing();
    void buttons_tell_what_was_asked_data();
    void buttons_tell_what_was_asked();
    void tab_reaches_every_control();
};

void ProductsDialogTest::rows_and_widgets() {
    QWidget parent;
    ProductsDialog dialog(catalog, known_id, &parent);
    QCOMPARE(dialog.parentWidget(), &parent);
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Products"));
    QCOMPARE(dialog.minimumWidth(), 500);
    QCOMPARE(dialog.layout()->contentsMargins(), QMargins(20, 20, 20, 20));
    QCOMPARE(dialog.layout()->spacing(), 12);

    QTreeWidget* tree = dialog.tree();
    QCOMPARE(tree->styleSheet(), products_tree_style);
    QVERIFY(!tree->rootIsDecorated());
    QVERIFY(tree->alternatingRowColors());
    QCOMPARE(tree->headerItem()->text(0), QStringLiteral("Product"));
    QCOMPARE(tree->headerItem()->text(1), QStringLiteral("Version"));
    QCOMPARE(tree->headerItem()->text(2), QStringLiteral("Download"));
    QCOMPARE(tree->header()->sectionResizeMode(0), QHeaderView::Stretch);
    QCOMPARE(tree->header()->sectionResizeMode(1), QHeaderView::Interactive);
    QCOMPARE(tree->header()->sectionResizeMode(2), QHeaderView::Interactive);
    QCOMPARE(tree->topLevelItemCount(), 3);
    QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("Velk Harbrook"));
    QCOMPARE(tree->topLevelItem(0)->text(1), QStringLiteral("1.10.0"));
    // 1,572,864 bytes divided by 1,048,576 is 1.5, shown with two decimals.
    QCOMPARE(tree->topLevelItem(0)->text(2), QStringLiteral("1.50 MiB"));
    QCOMPARE(tree->topLevelItem(2)->text(0), QStringLiteral("Velk Varidel"));
    // The test has selected nothing yet, so the dialog itself must make the first row current when
    // it opens.
    QCOMPARE(tree->currentItem(), tree->topLevelItem(0));
    // The index is a position in the catalogue passed to the constructor, wrapped in an optional
    // because there may be no current row.
    QCOMPARE(dialog.current_index(), std::optional<std::size_t>(0));

    // Cancel, then "Install or update" as the accepting default, then "Save ZIP…".
    QDialogButtonBox* box = dialog.buttons();
    QVERIFY(box->button(QDialogButtonBox::Cancel));
    QCOMPARE(dialog.install_button()->text(), QStringLiteral("Install or update"));
    QCOMPARE(box->buttonRole(dialog.install_button()), QDialogButtonBox::AcceptRole);
    QVERIFY(dialog.install_button()->isDefault());
    QCOMPARE(dialog.save_button()->text(), QStringLiteral("Save ZIP\u2026"));
    QCOMPARE(box->buttonRole(dialog.save_button()), QDialogButtonBox::ActionRole);
}

void ProductsDialogTest::size_text_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("expected");
    QTest::newRow("one and a half MiB") << qint64(1'572'864) << "1.50 MiB";
    QTest::newRow("bytes") << qint64(999) << "999 bytes";
    // 1023 is the last size given in whole bytes, and it shows the locale's group separator; 1024
    // is the first to change unit and gain decimals.
    QTest::newRow("just below a KiB") << qint64(1023) << "1,023 bytes";
    QTest::newRow("one KiB") << qint64(1024) << "1.00 KiB";
    // Five times 1,073,741,824 does not fit in 32 bits, so this row also shows that the size is
    // carried in 64 bits throughout.
    QTest::newRow("five GiB") << qint64(5'368'709'120) << "5.00 GiB";
}

void ProductsDialogTest::size_text() {
    QFETCH(qint64, size);
    QFETCH(QString, expected);
    // The locale is passed explicitly, so this result does not depend on the default set in
    // init().
    QCOMPARE(product_size_text(size, QLocale(QLocale::English, QLocale::UnitedStates)), expected);
}

void ProductsDialogTest::install_follows_the_current_row_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("Harbrook") << 0 << true;
    QTest::newRow("an id the launcher cannot install") << 1 << false;
    QTest::newRow("Varidel") << 2 << true;
}

// Moving between rows switches the button on and off; "Save ZIP…" stays usable throughout.
void ProductsDialogTest::install_follows_the_current_row() {
    QFETCH(int, row);
    QFETCH(bool, enabled);
    QWidget parent;
    ProductsDialog dialog(catalog, known_id, &parent);
    // From a row of the other kind, so that the change itself is what is seen.
    dialog.tree()->setCurrentItem(dialog.tree()->topLevelItem(enabled ? 1 : 0));
    QCOMPARE(dialog.install_button()->isEnabled(), !enabled);
    // For row 2 the button goes from disabled on row 1 to enabled. For row 1 it goes from enabled
    // on row 0 to disabled, and there the first selection changes nothing because row 0 is already
    // current.
    dialog.tree()->setCurrentItem(dialog.tree()->topLevelItem(row));
    QCOMPARE(dialog.install_button()->isEnabled(), enabled);
    QVERIFY(dialog.save_button()->isEnabled());
    QCOMPARE(dialog.current_index(), std::optional<std::size_t>(std::size_t(row)));
}

void ProductsDialogTest::no_current_row_acts_on_nothing() {
    QWidget parent;
    ProductsDialog dialog(catalog, known_id, &parent);
    // Clearing the current item must empty the index too; a leftover 0 would make the caller act
    // on the first product although no row is chosen.
    dialog.tree()->setCurrentItem(nullptr);
    QVERIFY(!dialog.install_button()->isEnabled());
    QCOMPARE(dialog.current_index(), std::nullopt);
}

void ProductsDialogTest::buttons_tell_what_was_asked_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("action");
    // The outcome is an int because exec() returns one, and the action is cast to match so that
    // both columns compare as plain numbers.
    QTest::newRow("install") << "install" << int(QDialog::Accepted)
                             << int(ProductsDialog::Action::install);
    QTest::newRow("save") << "save" << int(QDialog::Accepted)
                          << int(ProductsDialog::Action::save_zip);
    // After Cancel the action still reads save_zip, the same value as after a real save. The
    // action therefore means something only once exec() has returned Accepted, and a caller must
    // look at that result first.
    QTest::newRow("cancel") << "cancel" << int(QDialog::Rejected)
                            << int(ProductsDialog::Action::save_zip);
}

void ProductsDialogTest::buttons_tell_what_was_asked() {
    QFETCH(QString, button);
    QFETCH(int, outcome);
    QFETCH(int, action);
    QWidget parent;
    ProductsDialog dialog(catalog, known_id, &parent);
    QPushButton* clicked = button == QLatin1String("install") ? dialog.install_button()
                           : button == QLatin1String("save")
                               ? dialog.save_button()
                               : dialog.buttons()->button(QDialogButtonBox::Cancel);
    // exec() blocks until the dialog closes, so the click is queued beforehand. The zero timer
    // fires once the dialog's own event loop is running.
    QTimer::singleShot(0, clicked, &QPushButton::click);
    QCOMPARE(dialog.exec(), outcome);
    QCOMPARE(int(dialog.action()), action);
}

// Tab goes from the list through every button and back, Cancel included.
void ProductsDialogTest::tab_reaches_every_control() {
    QWidget parent;
    ProductsDialog dialog(catalog, known_id, &parent);
    dialog.show();
    // Keyboard focus is reported only for the active window; without the wait, focusWidget() could
    // be null and there would be nothing to send the key to.
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    dialog.tree()->setFocus(Qt::TabFocusReason);
    // The tree comes last because focus starts there, so reaching it again proves that the chain
    // closes.
    const std::vector<QWidget*> expected = {dialog.install_button(), dialog.save_button(),
                                            dialog.buttons()->button(QDialogButtonBox::Cancel),
                                            dialog.tree()};
    for (QWidget* next : expected) {
        // The key goes to whichever widget has the focus now, so a step starts where the previous
        // one ended and the order itself is tested.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

QTEST_MAIN(ProductsDialogTest)
#include "tst_products_dialog.moc"
