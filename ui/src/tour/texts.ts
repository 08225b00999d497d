/** What the tours say, per language: a title and a text per cue for each step. */
import { S3_CONFIG_LABEL } from '../common/navLabels';
import { VI } from '../i18n/dictionary';
import type { Language } from '../i18n/translate';

export interface StepTexts {
  title: string;
  cues: Record<string, string>;
  /** The wording of the recording where it differs from the text; never shown. */
  speech?: Record<string, string>;
}

export type TourTexts = Record<string, StepTexts>;

const OVERVIEW_EN: TourTexts = {
  welcome: {
    title: 'Welcome',
    cues: {
      intro: 'Welcome to Ambervault: store, share and back up your data on Ambrel Object Storage.',
      controls: 'This tour takes about a minute. You can pause it, mute it or leave with Esc at any time.',
    },
    speech: {
      controls: 'This tour takes about a minute. You can pause it, mute it or leave with the Escape key at any time.',
    },
  },
  topBar: {
    title: 'Top bar',
    cues: {
      account: 'On the top right is the account in use. You can add several accounts and switch between them.',
      search: 'The search box in the middle finds files in every bucket of the account.',
      appearance: 'Next to it you switch the language between Vietnamese and English, and the light or dark look.',
    },
  },
  sidebar: {
    title: 'Sidebar',
    cues: {
      nav: `The sidebar leads to Home, Recent and Favorites. Backup, S3 keys and the transfer queue are under ${S3_CONFIG_LABEL}.`,
      buckets: 'Below are the buckets of the account. Click one to open it, upload files and download them.',
      more: 'At the bottom are the Guided tour, to watch this tour again, the User guide and Settings.',
    },
  },
  home: {
    title: 'Home',
    cues: {
      start: 'Home opens your buckets and the places you worked in last. Without an account yet, you connect one right here.',
      rule: 'The app follows the 3-2-1 rule: three copies of your data, on two different kinds of storage, one of them elsewhere.',
      status: 'Your backups shows whether your data was backed up recently, and whether a second copy is kept elsewhere.',
    },
  },
  transfers: {
    title: 'Transfers',
    cues: {
      bar: 'The status bar at the bottom shows the account, the region and the uploads and downloads under way.',
      resume: 'Large files go up in parts, carry on after a restart, and never overwrite a file that is already there.',
    },
  },
  backup: {
    title: 'Backup & recovery',
    cues: {
      page: 'Backup & recovery is where you set up backup plans that run on a schedule.',
      newPlan: 'Click New plan, choose a folder, a server, a database, OneDrive or Google Drive, then where to keep the copies.',
      guard: 'Every run is checked for ransomware before it writes, and verified after it copies.',
      restore: 'When you need data back, click Restore and choose the time to go back to.',
      key: 'For encrypted backups, keep the key file somewhere safe, away from this computer. Without it a backup cannot be opened again.',
    },
  },
  closing: {
    title: 'All set',
    cues: {
      where: 'Watch this tour again from Guided tour, or open the User guide for the details.',
      done: "That's it. Enjoy working with Ambervault!",
    },
  },
};

const OVERVIEW_VI: TourTexts = {
  welcome: {
    title: 'Chào mừng',
    cues: {
      intro: 'Chào mừng bạn đến với Ambervault: lưu trữ, chia sẻ và sao lưu dữ liệu trên Ambrel Object Storage.',
      controls: 'Chuyến tham quan này mất khoảng một phút. Bạn có thể tạm dừng, tắt tiếng hoặc thoát bằng phím Esc bất cứ lúc nào.',
    },
  },
  topBar: {
    title: 'Thanh trên cùng',
    cues: {
      account: 'Ở góc trên bên phải là tài khoản đang dùng. Bạn có thể thêm nhiều tài khoản và chuyển qua lại giữa chúng.',
      search: 'Ô tìm kiếm ở giữa tìm tệp trong mọi bucket của tài khoản.',
      appearance: 'Bên cạnh là nút đổi ngôn ngữ giữa tiếng Việt và tiếng Anh, và giao diện sáng hoặc tối.',
    },
  },
  sidebar: {
    title: 'Thanh bên',
    cues: {
      nav: `Thanh bên dẫn đến Trang chủ, Gần đây và Yêu thích. Sao lưu, khóa S3 và hàng đợi truyền tải nằm trong phần ${VI[S3_CONFIG_LABEL]}.`,
      buckets: 'Bên dưới là các bucket của tài khoản. Bấm vào một bucket để mở, tải tệp lên và tải tệp về.',
      more: 'Ở dưới cùng là Hướng dẫn trực quan, để xem lại chuyến tham quan này, Hướng dẫn sử dụng và Cài đặt.',
    },
  },
  home: {
    title: 'Trang chủ',
    cues: {
      start: 'Trang chủ mở các bucket và những nơi bạn làm việc gần đây. Nếu chưa có tài khoản, bạn kết nối ngay tại đây.',
      rule: 'Ứng dụng theo quy tắc 3-2-1: ba bản sao dữ liệu, trên hai loại lưu trữ khác nhau, một bản ở nơi khác.',
      status: 'Mục Các bản sao lưu của bạn cho biết dữ liệu có được sao lưu gần đây không, và có bản sao thứ hai ở nơi khác không.',
    },
  },
  transfers: {
    title: 'Truyền tải',
    cues: {
      bar: 'Thanh trạng thái ở dưới cùng cho biết tài khoản, vùng và các lượt tải lên, tải xuống đang chạy.',
      resume: 'Tệp lớn được tải lên theo từng phần, tiếp tục sau khi khởi động lại, và không bao giờ ghi đè một tệp đã có.',
    },
  },
  backup: {
    title: 'Sao lưu & khôi phục',
    cues: {
      page: 'Sao lưu & khôi phục là nơi bạn lập các kế hoạch sao lưu chạy theo lịch.',
      newPlan: 'Bấm Kế hoạch mới, chọn một thư mục, máy chủ, cơ sở dữ liệu, OneDrive hoặc Google Drive, rồi chọn nơi giữ các bản sao.',
      guard: 'Mỗi lần chạy đều được kiểm tra mã độc tống tiền trước khi ghi, và được xác minh sau khi sao chép.',
      restore: 'Khi cần lấy lại dữ liệu, bấm Khôi phục và chọn thời điểm muốn quay về.',
      key: 'Với bản sao lưu mã hóa, hãy cất tệp khóa ở nơi an toàn, cách xa máy tính này. Không có nó, bản sao lưu không thể mở lại.',
    },
  },
  closing: {
    title: 'Hoàn tất',
    cues: {
      where: 'Xem lại chuyến tham quan từ Hướng dẫn trực quan, hoặc mở Hướng dẫn sử dụng để biết chi tiết.',
      done: 'Vậy là xong. Chúc bạn làm việc vui vẻ với Ambervault!',
    },
  },
};

export const TOUR_TEXTS: Record<string, Record<Language, TourTexts>> = {
  overview: { en: OVERVIEW_EN, vi: OVERVIEW_VI },
};

/** A step's texts in the reader's language, else in English. */
export function stepTexts(tourId: string, stepId: string, language: Language): StepTexts | undefined {
  const texts = TOUR_TEXTS[tourId];
  return texts?.[language][stepId] ?? texts?.en[stepId];
}
