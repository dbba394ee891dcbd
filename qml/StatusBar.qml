import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The one-line status of the last action, and where the trace goes.
Rectangle {
    implicitHeight: 28
    color: Theme.panel
    Rectangle { width: parent.width; height: 1; color: Theme.line }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 12
        Rectangle {
            width: 8
            height: 8
            radius: 4
            color: backend.processing || backend.isPreviewLoading || backend.isAnalyzing || backend.isFrameLoading
                   ? Theme.accent : Theme.good
        }
        Text {
            objectName: "statusText"
            text: backend.statusText
            color: Theme.text
            font.pixelSize: Theme.small
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Text {
            visible: backend.tracePath !== ""
            text: "Log: " + backend.tracePath
            color: Theme.faint
            font.pixelSize: Theme.small
            elide: Text.ElideMiddle
            Layout.maximumWidth: 420
        }
    }
}
