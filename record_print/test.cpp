// record_print: fills one record with a number and a text and prints both.
//
// The smallest program of the set. It works on its record through two
// pointers to the same object, so what it prints is what the record holds
// when read back, not the constants it stored.

#include <cstdio>

struct demo_record {
    int number;
    const char *text;
};

int main()
{
    demo_record record{};
    demo_record *first = &record;
    demo_record *second = first;
    first->number = 5;
    second->text = "hello";
    printf("%d\n", second->number);
    puts(first->text);
    return 0;
}
