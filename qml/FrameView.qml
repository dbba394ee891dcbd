import QtQuick
import QtQuick.Controls

// The frame: before and after, side by side under a draggable divider or flipped whole; fit
// to the window or at 100 % (one screen pixel per sensor pixel) with panning; the noise patch
// dragged on it in preview pixels and handed to the Backend in mosaic pixels.
Rectangle {
    id: view
    color: Theme.viewer
    clip: true

    property bool zoomFit: true
    property bool split: false
    property real splitPos: 0.5          // of the shown image's width
    property bool patchTool: true
    property int originalRev: 0
    property int denoisedRev: 0
    property real panX: 0
    property real panY: 0
    property rect patch: Qt.rect(0, 0, 0, 0)  // preview-image pixels (one per 2 x 2 sensor block)
    signal clipDropped(string url)

    readonly property real imgW: backend.rawWidth / 2
    readonly property real imgH: backend.rawHeight / 2
    // The preview holds one pixel per 2 x 2 sensor block, so 100 % shows it at twice its size.
    readonly property real zoom: imgW > 0 ? (zoomFit ? Math.min((width - 24) / imgW, (height - 24) / imgH) : 2.0) : 1
    readonly property real dispW: imgW * zoom
    readonly property real dispH: imgH * zoom
    readonly property real originX: Math.round(dispW <= width ? (width - dispW) / 2 : Math.max(width - dispW, Math.min(0, panX)))
    readonly property real originY: Math.round(dispH <= height ? (height - dispH) / 2 : Math.max(height - dispH, Math.min(0, panY)))

    function resetView() {
        patch = Qt.rect(0, 0, 0, 0)
        split = false
        zoomFit = true
    }
    function toggleBeforeAfter() {
        split = false
        backend.showDenoised = !backend.showDenoised
    }
    // At 100 %, centre on the patch when there is one, else on the frame.
    onZoomFitChanged: {
        if (zoomFit)
            return
        var cx = patch.width > 0 ? (patch.x + patch.width / 2) * 2 : imgW
        var cy = patch.height > 0 ? (patch.y + patch.height / 2) * 2 : imgH
        panX = width / 2 - cx
        panY = height / 2 - cy
    }

    Connections {
        target: backend
        function onOriginalPreviewReady() { view.originalRev++ }
        function onDenoisedPreviewReady() {
            view.denoisedRev++
            view.split = true
        }
    }

    Item {
        id: canvas
        objectName: "frameCanvas"
        x: view.originX
        y: view.originY
        width: view.dispW
        height: view.dispH
        visible: backend.hasOriginal

        Image {
            id: beforeImage
            objectName: "beforeImage"
            anchors.fill: parent
            source: backend.hasOriginal ? "image://preview/original?" + view.originalRev : ""
            cache: false
            smooth: view.zoomFit
        }
        Item {
            id: afterPane
            readonly property real leftEdge: !backend.hasDenoised ? canvas.width
                                         : view.split ? canvas.width * view.splitPos
                                         : backend.showDenoised ? 0 : canvas.width
            x: leftEdge
            width: canvas.width - leftEdge
            height: canvas.height
            clip: true
            Image {
                objectName: "afterImage"
                x: -afterPane.x
                width: canvas.width
                height: canvas.height
                source: backend.hasDenoised ? "image://preview/denoised?" + view.denoisedRev : ""
                cache: false
                smooth: view.zoomFit
            }
        }

        Rectangle {
            objectName: "patchRect"
            visible: view.patch.width > 0 && view.patch.height > 0
            x: view.patch.x * view.zoom
            y: view.patch.y * view.zoom
            width: view.patch.width * view.zoom
            height: view.patch.height * view.zoom
            color: "#22e87a20"
            border.color: Theme.accent
            border.width: 2
            Rectangle {
                // Above the patch, or inside it when the patch touches the top of the frame.
                readonly property bool inside: parent.y < height + 8
                x: inside ? 4 : 0
                y: inside ? 4 : -height - 4
                width: patchLabel.implicitWidth + 10
                height: patchLabel.implicitHeight + 4
                radius: 2
                color: "#cc161616"
                Text {
                    id: patchLabel
                    anchors.centerIn: parent
                    text: (view.patch.width * 2).toFixed(0) + " × " + (view.patch.height * 2).toFixed(0) + " px"
                          + (backend.noiseProfileValid ? "   σ " + backend.noiseSigma.toFixed(1) : "")
                    color: Theme.text
                    font.pixelSize: Theme.small
                    font.family: Theme.mono
                }
            }
        }
    }

    // Before / after tags on the image's visible lower corners, clear of a patch in the sky.
    Repeater {
        model: [
            { label: "BEFORE", shown: backend.hasOriginal && (view.split || !backend.showDenoised || !backend.hasDenoised), right: false },
            { label: "AFTER", shown: backend.hasDenoised && (view.split || backend.showDenoised), right: true }
        ]
        delegate: Rectangle {
            required property var modelData
            visible: modelData.shown
            x: modelData.right && view.split
               ? Math.min(view.width, canvas.x + canvas.width) - width - 10
               : Math.max(0, canvas.x) + 10
            y: Math.min(view.height, canvas.y + canvas.height) - height - 10
            width: tag.implicitWidth + 14
            height: 22
            radius: 3
            color: modelData.right ? Theme.accent : "#cc2e2e2e"
            Text {
                id: tag
                anchors.centerIn: parent
                text: modelData.label
                color: "#ffffff"
                font.pixelSize: Theme.small
                font.bold: true
                font.letterSpacing: 1
            }
        }
    }

    MouseArea {
        id: pointer
        objectName: "frameMouse"
        anchors.fill: parent
        enabled: backend.hasOriginal
        acceptedButtons: Qt.LeftButton | Qt.MiddleButton | Qt.RightButton
        hoverEnabled: true
        cursorShape: view.patchTool ? Qt.CrossCursor : (pressed ? Qt.ClosedHandCursor : Qt.OpenHandCursor)
        property bool drawing: false
        property real startX: 0
        property real startY: 0
        property real startPanX: 0
        property real startPanY: 0

        function imagePoint(mx, my) {
            return Qt.point(Math.max(0, Math.min(view.imgW, (mx - canvas.x) / view.zoom)),
                            Math.max(0, Math.min(view.imgH, (my - canvas.y) / view.zoom)))
        }
        onPressed: function(mouse) {
            drawing = view.patchTool && mouse.button === Qt.LeftButton
            startX = mouse.x
            startY = mouse.y
            startPanX = canvas.x
            startPanY = canvas.y
            if (drawing) {
                var p = imagePoint(mouse.x, mouse.y)
                view.patch = Qt.rect(p.x, p.y, 0, 0)
            }
        }
        onPositionChanged: function(mouse) {
            if (!pressed)
                return
            if (drawing) {
                var a = imagePoint(startX, startY)
                var b = imagePoint(mouse.x, mouse.y)
                view.patch = Qt.rect(Math.min(a.x, b.x), Math.min(a.y, b.y), Math.abs(b.x - a.x), Math.abs(b.y - a.y))
            } else if (!view.zoomFit) {
                view.panX = startPanX + mouse.x - startX
                view.panY = startPanY + mouse.y - startY
            }
        }
        onReleased: function(mouse) {
            if (!drawing)
                return
            drawing = false
            // Whole 2 x 2 sensor blocks, so the patch keeps the mosaic's colour phase.
            var x = Math.floor(view.patch.x) * 2
            var y = Math.floor(view.patch.y) * 2
            var w = Math.round(view.patch.width) * 2
            var h = Math.round(view.patch.height) * 2
            if (w > 0 && h > 0)
                backend.profileNoise(x, y, w, h)
        }
        onDoubleClicked: view.zoomFit = !view.zoomFit
    }

    // The divider of the split view.
    Item {
        id: divider
        objectName: "splitDivider"
        visible: view.split && backend.hasDenoised && backend.hasOriginal
        x: canvas.x + canvas.width * view.splitPos - width / 2
        y: Math.max(0, canvas.y)
        width: 24
        height: Math.min(view.height, canvas.y + canvas.height) - y
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 2
            height: parent.height
            color: Theme.accent
        }
        Rectangle {
            anchors.centerIn: parent
            width: 24
            height: 24
            radius: 12
            color: Theme.accent
            Text {
                anchors.centerIn: parent
                text: "◂ ▸"
                color: "#ffffff"
                font.pixelSize: 10
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.SplitHCursor
            onPositionChanged: function(mouse) {
                var p = mapToItem(canvas, mouse.x, mouse.y)
                view.splitPos = Math.max(0, Math.min(1, p.x / Math.max(1, canvas.width)))
            }
        }
    }

    // First look: where a clip comes from.
    Rectangle {
        visible: !backend.hasOriginal
        anchors.centerIn: parent
        width: Math.min(parent.width - 80, 560)
        height: 220
        radius: 8
        color: drop.containsDrag ? "#2a1e12" : "transparent"
        border.color: drop.containsDrag ? Theme.accent : Theme.line
        border.width: 2
        Column {
            anchors.centerIn: parent
            spacing: 10
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: backend.isFrameLoading ? "Loading frame…" : "Drop a clip here"
                color: Theme.text
                font.pixelSize: 22
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "A ProRes RAW movie, a DNG sequence folder or any DNG of it"
                color: Theme.dim
                font.pixelSize: Theme.body
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "or use Open… above (Ctrl+O)"
                color: Theme.faint
                font.pixelSize: Theme.body
            }
        }
    }

    DropArea {
        id: drop
        anchors.fill: parent
        onDropped: function(event) {
            if (event.hasUrls && event.urls.length > 0) {
                view.clipDropped(String(event.urls[0]))
                event.acceptProposedAction()
            }
        }
    }
}
