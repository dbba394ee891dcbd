import QtQuick
import QtQuick.Layouts

// A titled group of the side panel.
ColumnLayout {
    property string title: ""
    default property alias content: body.data
    spacing: 8
    Layout.fillWidth: true
    Layout.minimumWidth: 0

    Text {
        text: parent.title.toUpperCase()
        color: Theme.dim
        font.pixelSize: Theme.small
        font.letterSpacing: 1.2
        font.bold: true
        Layout.topMargin: 6
    }
    ColumnLayout {
        id: body
        spacing: 8
        Layout.fillWidth: true
        Layout.minimumWidth: 0
    }
    Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: 8
        height: 1
        color: Theme.line
    }
}
