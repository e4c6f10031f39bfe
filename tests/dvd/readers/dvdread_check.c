/* Opens an authored disc (a VIDEO_TS folder or an image) with libdvdread and
 * checks every information file and every navigation pack that the VOBU
 * address maps point to. Prints "ok" and a summary, or what disagrees. */
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <dvdread/nav_read.h>
#include <dvdread/nav_types.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures;

#define FAIL(...) do { printf(__VA_ARGS__); printf("\n"); ++failures; } while (0)

static void check_vobs(dvd_reader_t *dvd, int vts, int menu, c_adt_t *cadt, vobu_admap_t *map) {
    if (cadt == NULL || map == NULL)
        return;
    dvd_file_t *file = DVDOpenFile(dvd, vts, menu ? DVD_READ_MENU_VOBS : DVD_READ_TITLE_VOBS);
    if (file == NULL) {
        FAIL("vts %d menu %d: VOBs do not open", vts, menu);
        return;
    }
    unsigned entries = (map->last_byte + 1 - VOBU_ADMAP_SIZE) / 4;
    unsigned cells = (cadt->last_byte + 1 - C_ADT_SIZE) / sizeof(cell_adr_t);
    for (unsigned i = 0; i < entries; ++i) {
        unsigned char block[2048];
        uint32_t sector = map->vobu_start_sectors[i];
        if (DVDReadBlocks(file, sector, 1, block) != 1) {
            FAIL("vts %d: block %u does not read", vts, sector);
            continue;
        }
        if (block[38] != 0 || block[41] != 0xBF || block[1024 + 3] != 0xBF) {
            FAIL("vts %d: no navigation pack at %u", vts, sector);
            continue;
        }
        pci_t pci;
        dsi_t dsi;
        navRead_PCI(&pci, block + 0x2D);
        navRead_DSI(&dsi, block + 0x407);
        if (pci.pci_gi.nv_pck_lbn != sector || dsi.dsi_gi.nv_pck_lbn != sector)
            FAIL("vts %d: nv_pck_lbn %u/%u at %u", vts, pci.pci_gi.nv_pck_lbn, dsi.dsi_gi.nv_pck_lbn, sector);
        uint32_t end = i + 1 < entries ? map->vobu_start_sectors[i + 1] : 0;
        if (end != 0 && dsi.dsi_gi.vobu_ea != end - sector - 1)
            FAIL("vts %d: vobu_ea %u at %u, next at %u", vts, dsi.dsi_gi.vobu_ea, sector, end);
        /* The cell the DSI names must hold the unit. */
        int found = 0;
        for (unsigned c = 0; c < cells; ++c) {
            cell_adr_t *cell = &cadt->cell_adr_table[c];
            if (cell->vob_id == dsi.dsi_gi.vobu_vob_idn && cell->cell_id == dsi.dsi_gi.vobu_c_idn) {
                found = 1;
                if (sector < cell->start_sector || sector > cell->last_sector)
                    FAIL("vts %d: unit %u outside its cell %u-%u", vts, sector, cell->start_sector, cell->last_sector);
                uint32_t next = dsi.vobu_sri.next_vobu;
                if (next != SRI_END_OF_CELL && (next & 0x3FFFFFFF) != end - sector)
                    FAIL("vts %d: next_vobu %x at %u, next at %u", vts, next, sector, end);
                if (next == SRI_END_OF_CELL && end != 0 && end <= cell->last_sector)
                    FAIL("vts %d: end of cell at %u, cell ends %u", vts, sector, cell->last_sector);
            }
        }
        if (!found)
            FAIL("vts %d: unit %u names vob %u cell %u, not in the table", vts, sector, dsi.dsi_gi.vobu_vob_idn,
                 dsi.dsi_gi.vobu_c_idn);
        if (pci.pci_gi.vobu_s_ptm >= pci.pci_gi.vobu_e_ptm)
            FAIL("vts %d: unit %u starts at %u and ends at %u", vts, sector, pci.pci_gi.vobu_s_ptm, pci.pci_gi.vobu_e_ptm);
        if (dsi.dsi_gi.c_eltm.frame_u != pci.pci_gi.e_eltm.frame_u)
            FAIL("vts %d: elapsed times differ at %u", vts, sector);
    }
    DVDCloseFile(file);
    printf("vts %d %s: %u units\n", vts, menu ? "menu" : "title", entries);
}

/* The sub-picture streams an information file declares: run-length coded,
 * no language, and switched on in every program chain of the block exactly
 * for the declared streams. */
static void check_subpictures(const char *what, int vts, unsigned count, const subp_attr_t *attrs, pgcit_t *pgcit) {
    for (unsigned i = 0; i < count; ++i) {
        if (attrs[i].code_mode != 0 || attrs[i].type != 0 || attrs[i].lang_code != 0)
            FAIL("vts %d %s: sub-picture %u coded %u, type %u, language %x", vts, what, i, attrs[i].code_mode,
                 attrs[i].type, attrs[i].lang_code);
    }
    for (int p = 0; pgcit != NULL && p < pgcit->nr_of_pgci_srp; ++p) {
        const pgc_t *pgc = pgcit->pgci_srp[p].pgc;
        for (unsigned i = 0; pgc != NULL && pgc->nr_of_cells != 0 && i < 32; ++i) {
            if (((pgc->subp_control[i] & 0x80000000u) != 0) != (i < count))
                FAIL("vts %d %s: program chain %d shows sub-picture %u as %08x", vts, what, p + 1, i,
                     (unsigned)pgc->subp_control[i]);
        }
    }
    printf("vts %d %s sub-pictures %u\n", vts, what, count);
}

static pgcit_t *menu_pgcit(ifo_handle_t *ifo) {
    return ifo->pgci_ut != NULL && ifo->pgci_ut->nr_of_lus != 0 ? ifo->pgci_ut->lu[0].pgcit : NULL;
}

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    dvd_reader_t *dvd = DVDOpen(argv[1]);
    if (dvd == NULL) {
        printf("DVDOpen failed\n");
        return 1;
    }
    ifo_handle_t *vmg = ifoOpen(dvd, 0);
    if (vmg == NULL) {
        printf("VIDEO_TS.IFO does not open\n");
        return 1;
    }
    if (vmg->first_play_pgc == NULL)
        FAIL("no first-play program chain");
    if (vmg->pgci_ut == NULL)
        FAIL("no manager menu table");
    check_vobs(dvd, 0, 1, vmg->menu_c_adt, vmg->menu_vobu_admap);
    check_subpictures("menu", 0, vmg->vmgi_mat->nr_of_vmgm_subp_streams, &vmg->vmgi_mat->vmgm_subp_attr,
                      menu_pgcit(vmg));
    int sets = vmg->vmgi_mat->vmg_nr_of_title_sets;
    printf("title sets %d titles %d\n", sets, vmg->tt_srpt->nr_of_srpts);
    for (int n = 1; n <= sets; ++n) {
        ifo_handle_t *vts = ifoOpen(dvd, n);
        if (vts == NULL) {
            FAIL("VTS %d does not open", n);
            continue;
        }
        check_vobs(dvd, n, 0, vts->vts_c_adt, vts->vts_vobu_admap);
        check_vobs(dvd, n, 1, vts->menu_c_adt, vts->menu_vobu_admap);
        check_subpictures("title", n, vts->vtsi_mat->nr_of_vts_subp_streams, vts->vtsi_mat->vts_subp_attr,
                          vts->vts_pgcit);
        check_subpictures("menu", n, vts->vtsi_mat->nr_of_vtsm_subp_streams, &vts->vtsi_mat->vtsm_subp_attr,
                          menu_pgcit(vts));
        /* The manager's copy of the title set's attributes. */
        if (vmg->vts_atrt == NULL || n > vmg->vts_atrt->nr_of_vtss ||
            vmg->vts_atrt->vts[n - 1].nr_of_vtstt_subp_streams != vts->vtsi_mat->nr_of_vts_subp_streams ||
            vmg->vts_atrt->vts[n - 1].nr_of_vtsm_subp_streams != vts->vtsi_mat->nr_of_vtsm_subp_streams)
            FAIL("VTS %d: the manager's attribute table differs in its sub-pictures", n);
        if (argc > 2) {
            /* An image: each VOB file where the IFO says it is. */
            char name[64];
            uint32_t size = 0;
            snprintf(name, sizeof name, "/VIDEO_TS/VTS_%02d_0.IFO", n);
            uint32_t ifo = UDFFindFile(dvd, name, &size);
            snprintf(name, sizeof name, "/VIDEO_TS/VTS_%02d_1.VOB", n);
            uint32_t vob = UDFFindFile(dvd, name, &size);
            if (strcmp(argv[2], "aligned") == 0 && (ifo % 16 != 0 || vob % 16 != 0))
                FAIL("VTS %d: IFO at %u, title VOB at %u: not on an ECC block", n, ifo, vob);
            if (ifo == 0 || vob == 0 || vob - ifo != vts->vtsi_mat->vtstt_vobs)
                FAIL("VTS %d: IFO at %u, title VOB at %u, the IFO says %u", n, ifo, vob, vts->vtsi_mat->vtstt_vobs);
            if (ifo - UDFFindFile(dvd, "/VIDEO_TS/VIDEO_TS.IFO", &size) != vmg->tt_srpt->title[n - 1].title_set_sector)
                FAIL("VTS %d: title set sector differs", n);
            if (vts->vtsi_mat->vtsm_vobs != 0) {
                snprintf(name, sizeof name, "/VIDEO_TS/VTS_%02d_0.VOB", n);
                uint32_t menu = UDFFindFile(dvd, name, &size);
                if (menu == 0 || menu - ifo != vts->vtsi_mat->vtsm_vobs)
                    FAIL("VTS %d: menu VOB at %u, the IFO says %u", n, menu - ifo, vts->vtsi_mat->vtsm_vobs);
            }
        }
        ifoClose(vts);
    }
    if (argc > 2 && vmg->vmgi_mat->vmgm_vobs != 0) {
        uint32_t size = 0;
        uint32_t ifo = UDFFindFile(dvd, "/VIDEO_TS/VIDEO_TS.IFO", &size);
        uint32_t menu = UDFFindFile(dvd, "/VIDEO_TS/VIDEO_TS.VOB", &size);
        if (menu == 0 || menu - ifo != vmg->vmgi_mat->vmgm_vobs)
            FAIL("VIDEO_TS.VOB at %u, the IFO says %u", menu - ifo, vmg->vmgi_mat->vmgm_vobs);
    }
    ifoClose(vmg);
    DVDClose(dvd);
    if (failures == 0)
        printf("ok\n");
    return failures == 0 ? 0 : 1;
}
