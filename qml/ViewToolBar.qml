import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// How the frame is shown: zoom, before/after comparison, the patch tool and the denoised preview.
Rectangle {
    id: tools
    property var view
    property bool patchTool: true
    implicitHeight: 42
    color: Theme.window

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 6

        ToolButtonText {
            objectName: "fitButton"
            text: "Fit"
            checkable: true
            checked: tools.view.zoomFit
            onClicked: tools.view.zoomFit = true
            tip: "Show the whole frame (F)"
        }
        ToolButtonText {
            objectName: "zoom100Button"
            text: "100 %"
            checkable: true
            checked: !tools.view.zoomFit
            onClicked: tools.view.zoomFit = false
            tip: "One screen pixel per sensor pixel; drag to move around (1)"
        }
        Rectangle { width: 1; height: 20; color: Theme.line; Layout.leftMargin: 6; Layout.rightMargin: 6 }
        ToolButtonText {
            objectName: "splitButton"
            text: "Split"
            checkable: true
            enabled: backend.hasDenoised
            checked: tools.view.split
            onClicked: tools.view.split = !tools.view.split
            tip: "Before on the left, after on the right; drag the divider (S)"
        }
        ToolButtonText {
            objectName: "beforeAfterButton"
            text: backend.showDenoised ? "After" : "Before"
            checkable: true
            enabled: backend.hasDenoised
            checked: backend.showDenoised && !tools.view.split
            onClicked: tools.view.toggleBeforeAfter()
            tip: "Flip between the original and the denoised frame (Space)"
        }
        Rectangle { width: 1; height: 20; color: Theme.line; Layout.leftMargin: 6; Layout.rightMargin: 6 }
        ToolButtonText {
            objectName: "patchButton"
            text: "Noise patch"
            checkable: true
            checked: tools.patchTool
            onClicked: tools.patchTool = !tools.patchTool
            tip: "Drag a rectangle over a flat, evenly lit area to measure the clip's noise (P)"
        }

        Item { Layout.fillWidth: true }

        Text {
            text: backend.hasOriginal ? backend.rawWidth + " × " + backend.rawHeight + "   frame " + backend.previewFrameIndex : ""
            ToolTip.visible: infoHover.hovered
            ToolTip.text: "The preview shows the sensor's colours as recorded: no white balance, no gamma"
            HoverHandler { id: infoHover }
            color: Theme.dim
            font.pixelSize: Theme.small
            font.family: Theme.mono
            Layout.rightMargin: 8
        }
        BusyIndicator {
            running: backend.isPreviewLoading || backend.isFrameLoading
            visible: running
            implicitWidth: 22
            implicitHeight: 22
        }
        Button {
            objectName: "denoisedPreviewButton"
            text: backend.isPreviewLoading ? "Rendering preview…" : "Preview denoised"
            enabled: backend.hasOriginal && !backend.isPreviewLoading && !backend.processing
            highlighted: enabled && !backend.hasDenoised
            onClicked: backend.generateDenoisedPreview()
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: "Denoise this frame with the settings on the right, to compare before and after"
        }
    }
}
