#pragma once
// A page host for tests that only need the bridge to exist: it hears nothing and asks nothing.

#include <optional>
#include <string>

#include "app/pagebridge.h"

namespace qorvil::test {

class TQuietPage final : public IPageHost {
public:
    void RunPageCall(const std::string&) override {}
    void InformError(const std::string&) override {}
    void ShowOperatorError(const std::string&) override {}
    void ShowLinkFailure(const std::string&) override {}
    TLinkState LinkState() const override { return TLinkState::NONE; }
    void ValueReadWell() override {}
    bool StationRefused() const override { return false; }
    void WriteDeviceVar(const std::string&, const std::string&) override {}
    std::optional<std::string> ReadDeviceVar(const std::string&) override { return std::nullopt; }
    std::string PageURL() const override { return {}; }
};

}  // namespace qorvil::test
