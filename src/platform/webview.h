// The web view of a window (WebKitGTK).
#pragma once

namespace quarnel::platform {

class WebView {
public:
    virtual ~WebView() = default;
};

}  // namespace quarnel::platform
