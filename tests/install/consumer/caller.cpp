#include <procsched.h>

#include <cerrno>
#include <cstring>
#include <iostream>

int main()
{
    procsched_info info{};
    const int64_t status = procsched(0, &info);
    const char *name = strerrorname_np(errno);
    std::cout << "status=" << status << " errno=" << (name != nullptr ? name : "?") << "\n";
    return 0;
}
