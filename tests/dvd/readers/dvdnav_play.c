/* Starts a player on an authored disc with libdvdnav: from first play, through
 * any menu (its first button activated), to the first title. Prints
 * "title 1" when it gets there. */
#include <dvdnav/dvdnav.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    dvdnav_t *nav = NULL;
    if (argc < 2 || dvdnav_open(&nav, argv[1]) != DVDNAV_STATUS_OK) {
        printf("open failed\n");
        return 1;
    }
    static uint8_t block[DVD_VIDEO_LB_LEN];
    for (int i = 0; i < 20000; ++i) {
        int event = 0, len = 0;
        uint8_t *buf = block;
        if (dvdnav_get_next_block(nav, buf, &event, &len) != DVDNAV_STATUS_OK) {
            printf("error: %s\n", dvdnav_err_to_string(nav));
            return 1;
        }
        if (event == DVDNAV_STILL_FRAME)
            dvdnav_still_skip(nav);
        if (event == DVDNAV_WAIT)
            dvdnav_wait_skip(nav);
        if (event == DVDNAV_STOP)
            break;
        if (event == DVDNAV_NAV_PACKET && dvdnav_is_domain_vtsm(nav) + dvdnav_is_domain_vmgm(nav) != 0) {
            pci_t *pci = dvdnav_get_current_nav_pci(nav);
            if (pci != NULL && pci->hli.hl_gi.btn_ns > 0)
                dvdnav_button_activate(nav, pci);
        }
        int32_t title = 0, part = 0;
        if (dvdnav_is_domain_vts(nav) && dvdnav_current_title_info(nav, &title, &part) == DVDNAV_STATUS_OK &&
            title == 1) {
            printf("title 1\n");
            dvdnav_close(nav);
            return 0;
        }
    }
    printf("title 1 not reached\n");
    dvdnav_close(nav);
    return 1;
}
