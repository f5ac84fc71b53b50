/* Prints the interval that contains true PTP time now, from the clock
 * segment `horvane ptp4l --publish PATH` keeps:
 *     clock-now PATH
 * Exit 0 when synchronized, 1 when not, 2 when the segment cannot be read. */
#include <horvane/client.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: clock-now PATH\n");
        return 2;
    }
    int error = 0;
    horvane_client* clock = horvane_client_open(argv[1], &error);
    if (!clock) {
        fprintf(stderr, "clock-now: %s: %s\n", argv[1], horvane_client_error_text(error));
        return 2;
    }
    horvane_reading r;
    error = horvane_client_now(clock, &r);
    horvane_client_close(clock);
    if (error != 0) {
        fprintf(stderr, "clock-now: %s\n", horvane_client_error_text(error));
        return 2;
    }
    printf("%s", horvane_client_status_name(r.status));
    if (r.has_ptp)
        printf(" ptp [%llu, %llu] ns, width %llu ns", (unsigned long long)r.ptp.earliest_ns,
               (unsigned long long)r.ptp.latest_ns, (unsigned long long)(r.ptp.latest_ns - r.ptp.earliest_ns));
    if (r.has_utc)
        printf(" utc [%llu, %llu] ns", (unsigned long long)r.utc.earliest_ns, (unsigned long long)r.utc.latest_ns);
    if (r.reason != HORVANE_CLIENT_OK)
        printf(" (%s)", horvane_client_reason_text(r.reason));
    printf("\n");
    return r.status == HORVANE_CLIENT_SYNCHRONIZED ? 0 : 1;
}
