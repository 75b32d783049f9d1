#pragma once
// What the application delegate asks of the running application.
namespace hushwall {

class ApplicationHost {
public:
    virtual ~ApplicationHost() = default;
    // Brings the application to the front (its windows, when it has any).
    virtual void activate() = 0;
    // A quit request: asks the delegate's quit confirmation, and ends the
    // application when it answers terminate now.
    virtual void requestTermination() = 0;
    // Ends the application without asking: the delegate's terminate step,
    // then the windows close and the main loop ends.
    virtual void terminateWithoutAsking() = 0;
};

}  // namespace hushwall
