// adder: asks for two integers on standard input and prints their sum.
//
// The one interactive program of the set, and the one meant to build
// unchanged beyond Linux: it uses the standard C++ streams and nothing else.
// std::cin is tied to std::cout, so each prompt is flushed before the read
// that follows it without an explicit flush here.

#include <iostream>

// The sum wraps in two's complement like every total in this project; the
// addition is done on unsigned values, where wrapping is defined.
int sum(int a, int b)
{
    return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b));
}

int main()
{
    int a = 0;
    int b = 0;
    std::cout << "Input a! \n";
    std::cin >> a;
    std::cout << "Input b! \n";
    std::cin >> b;
    std::cout << "sum a and b:";
    std::cout << sum(a, b);
    std::cout << "\n";
    return 0;
}
